// JitFuncInfo::Call: binds a call's arguments like Python does and runs the native stub.
#include <exception>

#include "compiler.h"
#include "jitfuncinfo.h"
#include "jitlib.h"
#include "NativeJitHost.h"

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

// The tuple a call's arguments are bound into: the one kept for reuse when no one else holds it
// (a call made from inside the native code, or a stub that kept its arguments, gets a fresh one).
// Every item is null. A new reference, or null with MemoryError set.
PyObject* JitFuncInfo::ArgumentTuple(Py_ssize_t size) {
    if (m_argTuple != nullptr && Py_REFCNT(m_argTuple) == 1 &&
        PyTuple_GET_SIZE(m_argTuple) == size) {
        Py_INCREF(m_argTuple);
        return m_argTuple;
    }
    PyObject* fresh = PyTuple_New(size);
    if (fresh != nullptr && m_argTuple == nullptr) {
        Py_INCREF(fresh);
        m_argTuple = fresh;
    }
    return fresh;
}

// Gives the tuple of a finished call back: emptied and kept when only this function holds it.
void JitFuncInfo::ReleaseArgumentTuple(PyObject* bound) {
    if (bound == m_argTuple && Py_REFCNT(bound) == 2) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bound); i++) Py_CLEAR(PyTuple_GET_ITEM(bound, i));
    } else if (bound == m_argTuple) {
        Py_DECREF(m_argTuple);  // someone kept it with its values: it is theirs now
        m_argTuple = nullptr;
    }
    Py_DECREF(bound);
}

// Binds positions, keywords (named by kwnames, their values after the positions) and defaults into
// bound, one value per parameter. False, with TypeError set, when the call does not fit.
bool JitFuncInfo::BindArguments(PyObject* bound, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    const char* fname = m_name.c_str();
    Py_ssize_t nparams = (Py_ssize_t)m_argNames.size();
    if (nargs > nparams) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given",
                     fname, nparams, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(bound, i, args[i]);
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k), *value = args[nargs + k];
        Py_ssize_t i = 0;
        while (i < nparams && key != m_argNames[i]) i++;  // keywords are interned, like the names
        if (i == nparams) {
            i = 0;
            while (i < nparams && PyObject_RichCompareBool(key, m_argNames[i], Py_EQ) != 1) i++;
        }
        if (i == nparams) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fname, key);
            return false;
        }
        if (PyTuple_GET_ITEM(bound, i) != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", fname, key);
            return false;
        }
        Py_INCREF(value);
        PyTuple_SET_ITEM(bound, i, value);
    }
    for (Py_ssize_t i = nargs; i < nparams; i++) {
        if (PyTuple_GET_ITEM(bound, i) != nullptr) continue;
        if (m_defaults[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument: '%S'", fname,
                         m_argNames[i]);
            return false;
        }
        Py_INCREF(m_defaults[i]);
        PyTuple_SET_ITEM(bound, i, m_defaults[i]);
    }
    return true;
}

// Runs the stub; a Tavlo::Error (a failed conversion or host operation) is raised as the Python
// error it stands for, naming the argument it came from; another native exception becomes
// RuntimeError.
PyObject* JitFuncInfo::CallStub(PyObject* args) {
    JitFuncPtr stub = m_entry->func;
    PyObject* result = nullptr;
    NativeCallScope running;
    try {
        result = (PyObject*)stub(args);
    } catch (Tavlo::Error& e) {
        RaiseNativeError(e, m_name.c_str(), args, m_argNames);
        return nullptr;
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
    if (result == nullptr) Py_RETURN_NONE;  // an empty Tavlo::Object: no value
    return result;
}

// Whether the stub of this description is loaded, looking it up (and building) only when the
// library changed since it was last found; a wrapper failure inside a rebuild is raised, not let
// out of the module.
bool JitFuncInfo::Ready() {
    if (mJitLib == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "%s(): this function belongs to no library", m_name.c_str());
        return false;
    }
    if (m_readyGeneration == mJitLib->Generation()) return true;
    try {
        if (mJitLib->QueryFunc(this) == nullptr) return false;
    } catch (Tavlo::Error& e) {
        RaiseNativeError(e, m_name.c_str(), nullptr, m_argNames);
        return false;
    }
    m_readyGeneration = mJitLib->Generation();
    return true;
}

PyObject* JitFuncInfo::Call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Py_ssize_t nparams = (Py_ssize_t)m_argNames.size();
    if (nparams == 0 && nargs == 0 && kwnames == nullptr) {
        PyObject* none = PyTuple_New(0);  // the shared empty tuple
        PyObject* result = none && Ready() ? CallStub(none) : nullptr;
        Py_XDECREF(none);
        return result;
    }
    PyObject* bound = ArgumentTuple(nparams);
    if (bound == nullptr) return nullptr;
    PyObject* result = nullptr;
    if (BindArguments(bound, args, nargs, kwnames) && Ready()) result = CallStub(bound);
    ReleaseArgumentTuple(bound);
    return result;
}
