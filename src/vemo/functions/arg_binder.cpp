// ArgBinder: binds a call's arguments like Python does, for functions, methods and constructors.
#include "functions/arg_binder.h"

#include <algorithm>

void ArgBinder::Clear() {
    for (PyObject* name : m_names) Py_DECREF(name);
    for (PyObject* value : m_defaults) Py_XDECREF(value);
    m_names.clear();
    m_defaults.clear();
}

// The default of the parameter called name, borrowed, or null when it has none: __defaults__ covers
// the last positional parameters, __kwdefaults__ the keyword-only ones. varNames is the co_varnames
// of the function's code.
static PyObject* DefaultOf(PyObject* pyFunc, PyObject* varNames, PyObject* name) {
    PyCodeObject* code = (PyCodeObject*)PyFunction_GET_CODE(pyFunc);
    Py_ssize_t positional = code->co_argcount, index = 0;
    Py_ssize_t named = std::min(positional + (Py_ssize_t)code->co_kwonlyargcount,
                                PyTuple_GET_SIZE(varNames));
    while (index < named && PyUnicode_Compare(PyTuple_GET_ITEM(varNames, index), name) != 0) index++;
    if (index == named) return nullptr;
    if (index >= positional) {
        PyObject* kwDefaults = PyFunction_GET_KW_DEFAULTS(pyFunc);  // a dict or null
        return kwDefaults ? PyDict_GetItem(kwDefaults, name) : nullptr;
    }
    PyObject* defaults = PyFunction_GET_DEFAULTS(pyFunc);  // a tuple or null
    Py_ssize_t firstWithDefault = positional - (defaults ? PyTuple_GET_SIZE(defaults) : 0);
    return index >= firstWithDefault ? PyTuple_GET_ITEM(defaults, index - firstWithDefault) : nullptr;
}

// The parameter names of a Python function's code, a new reference; null, with no error set, for
// anything else, which then has no defaults.
static PyObject* VarNamesOf(PyObject* pyFunc) {
    if (pyFunc == nullptr || !PyFunction_Check(pyFunc)) return nullptr;
    PyObject* varNames = PyObject_GetAttrString(PyFunction_GET_CODE(pyFunc), "co_varnames");
    if (varNames != nullptr && PyTuple_Check(varNames)) return varNames;
    Py_XDECREF(varNames);
    PyErr_Clear();
    return nullptr;
}

bool ArgBinder::SetFrom(PyObject* pyFunc, std::vector<VarInfo>& params) {
    Clear();
    PyObject* varNames = VarNamesOf(pyFunc);
    bool ok = true;
    for (VarInfo& var : params) {
        PyObject* name = PyUnicode_InternFromString(var.name.c_str());
        if (name == nullptr) {
            ok = false;
            break;
        }
        m_names.push_back(name);
        PyObject* value = varNames ? DefaultOf(pyFunc, varNames, name) : nullptr;
        Py_XINCREF(value);
        m_defaults.push_back(value);
    }
    Py_XDECREF(varNames);
    return ok;
}

// Out of line: a call whose keywords come in the parameters' order never searches.
__attribute__((noinline)) Py_ssize_t ArgBinder::IndexOf(PyObject* key) const {
    Py_ssize_t n = Count(), i = 0;
    while (i < n && key != m_names[i]) i++;  // keywords are interned, like the names
    if (i < n) return i;
    for (i = 0; i < n; i++)
        if (PyObject_RichCompareBool(key, m_names[i], Py_EQ) == 1) return i;
    return n;
}

bool ArgBinder::FillRest(const char* callee, PyObject* bound, Py_ssize_t nargs,
                         PyObject* const* kwvalues, PyObject* kwnames) const {
    Py_ssize_t n = Count(), nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* const* names = m_names.data();
    PyObject** items = &PyTuple_GET_ITEM(bound, 0);
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = nargs + k;  // keywords mostly come in the parameters' order
        if (i >= n || names[i] != key) i = IndexOf(key);
        if (i == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", callee, key);
            return false;
        }
        if (items[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", callee, key);
            return false;
        }
        Py_INCREF(kwvalues[k]);
        items[i] = kwvalues[k];
    }
    // Each keyword filled an empty place after the positions: when they were as many as those
    // places, no default is needed.
    if (nargs + nkw == n) return true;
    for (Py_ssize_t i = nargs; i < n; i++) {
        if (items[i] != nullptr) continue;
        if (m_defaults[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument: '%S'", callee, names[i]);
            return false;
        }
        Py_INCREF(m_defaults[i]);
        items[i] = m_defaults[i];
    }
    return true;
}

bool ArgBinder::BindInto(const char* callee, PyObject* bound, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) const {
    Py_ssize_t n = Count();
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given",
                     callee, n, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(bound, i, args[i]);
    }
    if (nargs == n && kwnames == nullptr) return true;  // every place filled by position
    return FillRest(callee, bound, nargs, args + nargs, kwnames);
}

PyObject* ArgBinder::Bind(const char* callee, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) const {
    PyObject* bound = PyTuple_New(Count());
    if (bound != nullptr && !BindInto(callee, bound, args, nargs, kwnames)) Py_CLEAR(bound);
    return bound;
}

PyObject* ArgBinder::Bind(const char* callee, PyObject* args, PyObject* kwargs) const {
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) return Bind(callee, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr);
    // Lay the keywords out like a vector call: values after the positions, names in a tuple.
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    std::vector<PyObject*> values(nargs + nkw);
    for (Py_ssize_t i = 0; i < nargs; i++) values[i] = PyTuple_GET_ITEM(args, i);
    PyObject* kwnames = PyTuple_New(nkw);
    if (kwnames == nullptr) return nullptr;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames, k, key);
        values[nargs + k++] = value;
    }
    PyObject* bound = Bind(callee, values.data(), nargs, kwnames);
    Py_DECREF(kwnames);
    return bound;
}
