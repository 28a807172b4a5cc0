// ArgBinder: binds a call's positional and keyword arguments to a native callee's parameters.
#pragma once

#include <Python.h>

#include <vector>

#include "describe/jitfuncinfo.h"

class ArgBinder {
public:
    ArgBinder() = default;
    ~ArgBinder() { Clear(); }
    ArgBinder(const ArgBinder&) = delete;
    ArgBinder& operator=(const ArgBinder&) = delete;

    // Takes the parameter names from params and their evaluated defaults from the Python function
    // (__defaults__ and __kwdefaults__; anything but a Python function gives none). False, with an
    // error set, when a name cannot be made.
    bool SetFrom(PyObject* pyFunc, std::vector<VarInfo>& params);
    Py_ssize_t Count() const { return (Py_ssize_t)m_names.size(); }
    const std::vector<PyObject*>& Names() const { return m_names; }
    // A new tuple with one value per parameter, from positions, keywords and defaults; null, with
    // TypeError naming callee set, when the call does not fit the parameters.
    PyObject* Bind(const char* callee, PyObject* args, PyObject* kwargs) const;
    // The same for a vector call: nargs positions in args, then one value per name of kwnames.
    PyObject* Bind(const char* callee, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) const;
    // Binds a vector call into bound, a tuple of Count() empty places. False, with TypeError naming
    // callee set, when the call does not fit (bound may then hold some values).
    bool BindInto(const char* callee, PyObject* bound, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) const;

private:
    void Clear();
    // The parameter index of a keyword, or Count() when there is none.
    Py_ssize_t IndexOf(PyObject* key) const;
    // Fills the places of bound after the positions with keyword values and defaults.
    bool FillRest(const char* callee, PyObject* bound, Py_ssize_t nargs, PyObject* const* kwvalues,
                  PyObject* kwnames) const;

    std::vector<PyObject*> m_names;     // interned parameter names, owned
    std::vector<PyObject*> m_defaults;  // evaluated default per parameter or null, owned
};
