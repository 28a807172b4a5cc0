// JitFuncInfo::Call: binds a call's arguments like Python does and runs the native stub.
#include <exception>

#include "compiler.h"
#include "jitfuncinfo.h"
#include "jitlib.h"

// The default of a parameter: __defaults__ covers the last positional parameters, __kwdefaults__
// the keyword-only ones. A new reference, or null when it has none.
static PyObject* DefaultOf(PyObject* pyFunc, PyObject* name) {
    PyCodeObject* code = (PyCodeObject*)PyFunction_GetCode(pyFunc);
    PyObject* varNames = PyObject_GetAttrString((PyObject*)code, "co_varnames");
    if (varNames == nullptr || !PyTuple_Check(varNames)) {
        Py_XDECREF(varNames);
        PyErr_Clear();
        return nullptr;
    }
    Py_ssize_t positional = code->co_argcount, keywordOnly = code->co_kwonlyargcount, index = -1;
    for (Py_ssize_t i = 0; i < positional + keywordOnly && i < PyTuple_GET_SIZE(varNames); i++)
        if (PyUnicode_Compare(PyTuple_GET_ITEM(varNames, i), name) == 0) index = i;
    Py_DECREF(varNames);
    PyObject* defaults = PyFunction_GetDefaults(pyFunc);      // borrowed tuple or null
    PyObject* kwDefaults = PyFunction_GetKwDefaults(pyFunc);  // borrowed dict or null
    PyObject* value = nullptr;                                // borrowed
    Py_ssize_t firstWithDefault = positional - (defaults ? PyTuple_GET_SIZE(defaults) : 0);
    if (index >= 0 && index < positional && index >= firstWithDefault)
        value = PyTuple_GET_ITEM(defaults, index - firstWithDefault);
    else if (index >= positional && kwDefaults != nullptr)
        value = PyDict_GetItemWithError(kwDefaults, name);
    PyErr_Clear();
    Py_XINCREF(value);
    return value;
}

bool JitFuncInfo::SetDefaultsFrom(PyObject* pyFunc) {
    for (PyObject* name : m_argNames) Py_DECREF(name);
    for (PyObject* value : m_defaults) Py_XDECREF(value);
    m_argNames.clear();
    m_defaults.clear();
    for (VarInfo& var : m_funcHead.parameters) {
        PyObject* name = PyUnicode_InternFromString(var.name.c_str());
        if (name == nullptr) return false;
        m_argNames.push_back(name);
        m_defaults.push_back(DefaultOf(pyFunc, name));
    }
    return true;
}

// A new tuple with one value per parameter, from positions, keywords and defaults; null, with
// TypeError set, when the call does not fit the function's parameters.
PyObject* JitFuncInfo::BindArguments(PyObject* args, PyObject* kwargs) {
    const char* fname = m_name.c_str();
    Py_ssize_t nparams = (Py_ssize_t)m_argNames.size(), nargs = PyTuple_GET_SIZE(args);
    if (nargs > nparams) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given",
                     fname, nparams, nargs);
        return nullptr;
    }
    PyObject* bound = PyTuple_New(nparams);
    if (bound == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; i++) {
        Py_INCREF(PyTuple_GET_ITEM(args, i));
        PyTuple_SET_ITEM(bound, i, PyTuple_GET_ITEM(args, i));
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (kwargs && PyDict_Next(kwargs, &pos, &key, &value)) {
        Py_ssize_t i = 0;
        while (i < nparams && key != m_argNames[i]) i++;  // keywords are interned, like the names
        if (i == nparams) {
            i = 0;
            while (i < nparams && PyObject_RichCompareBool(key, m_argNames[i], Py_EQ) != 1) i++;
        }
        if (i == nparams) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fname, key);
        } else if (PyTuple_GET_ITEM(bound, i) != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", fname, key);
        } else {
            Py_INCREF(value);
            PyTuple_SET_ITEM(bound, i, value);
            continue;
        }
        Py_DECREF(bound);
        return nullptr;
    }
    for (Py_ssize_t i = nargs; i < nparams; i++) {
        if (PyTuple_GET_ITEM(bound, i) != nullptr) continue;
        if (m_defaults[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument: '%S'", fname,
                         m_argNames[i]);
            Py_DECREF(bound);
            return nullptr;
        }
        Py_INCREF(m_defaults[i]);
        PyTuple_SET_ITEM(bound, i, m_defaults[i]);
    }
    return bound;
}

// Runs the stub; a native exception or a Python error raised inside it becomes the call's error.
PyObject* JitFuncInfo::CallStub(PyObject* args) {
    JitFuncPtr stub = m_entry->func;
    PyObject* result = nullptr;
    NativeCallScope running;
    try {
        result = (PyObject*)stub(args);
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_RuntimeError, "%s(): native code threw an exception: %s",
                     m_name.c_str(), e.what());
        return nullptr;
    } catch (...) {
        PyErr_Format(PyExc_RuntimeError, "%s(): native code threw an exception", m_name.c_str());
        return nullptr;
    }
    if (PyErr_Occurred()) {
        Py_XDECREF(result);
        return nullptr;
    }
    if (result == nullptr)
        PyErr_Format(PyExc_SystemError, "%s(): native code returned no value", m_name.c_str());
    return result;
}

PyObject* JitFuncInfo::Call(PyObject* args, PyObject* kwargs) {
    bool plain = (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) &&
                 PyTuple_GET_SIZE(args) == (Py_ssize_t)m_argNames.size();
    PyObject* bound = plain ? args : BindArguments(args, kwargs);
    if (bound == nullptr) return nullptr;
    bool ready = m_entry != nullptr && m_entry->pFuncInfo == this && m_entry->func != nullptr &&
                 m_entry->hash == m_hash;
    PyObject* result = nullptr;
    if (ready || (mJitLib && mJitLib->QueryFunc(this) != nullptr)) result = CallStub(bound);
    else if (!mJitLib && !PyErr_Occurred())
        PyErr_Format(PyExc_RuntimeError, "%s(): this function belongs to no library", m_name.c_str());
    if (!plain) Py_DECREF(bound);
    return result;
}
