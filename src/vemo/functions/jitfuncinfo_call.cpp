// JitFuncInfo::Call: binds a call's arguments like Python does and runs the native stub.
#include "classes/calling_instance.h"
#include "codegen/compiler.h"
#include "describe/jitfuncinfo.h"
#include "functions/arg_binder.h"
#include "library/jitlib.h"
#include "host/native_jit_host.h"
#include "module/boundary.h"

bool JitFuncInfo::SetDefaultsFrom(PyObject* pyFunc) {
    return m_binder->SetFrom(pyFunc, m_funcHead.parameters);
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

// Runs the stub; what it throws becomes the Python error RaiseCaughtException makes of it, naming
// this function (and the argument a failed conversion came from).
PyObject* JitFuncInfo::CallStub(PyObject* args) {
    JitFuncPtr stub = m_entry->func;
    PyObject* result = nullptr;
    NativeCallScope running;
    CallingInstance noInstance(nullptr);  // a function's pointers point into no instance
    try {
        result = (PyObject*)stub(args);
    } catch (...) {
        RaiseCaughtException(m_name.c_str(), "()", args, m_binder->Names());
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
// library changed since it was last found; what a rebuild throws is raised, so the caller still
// gives its argument tuple back.
bool JitFuncInfo::Ready() {
    if (mJitLib == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "%s(): this function belongs to no library", m_name.c_str());
        return false;
    }
    if (m_readyGeneration == mJitLib->Generation()) return true;
    try {
        if (mJitLib->QueryFunc(this) == nullptr) return false;
    } catch (...) {
        RaiseCaughtException();
        return false;
    }
    m_readyGeneration = mJitLib->Generation();
    return true;
}

PyObject* JitFuncInfo::Call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Py_ssize_t nparams = m_binder->Count();
    if (nparams == 0 && nargs == 0 && kwnames == nullptr) {
        PyObject* none = PyTuple_New(0);  // the shared empty tuple
        PyObject* result = none && Ready() ? CallStub(none) : nullptr;
        Py_XDECREF(none);
        return result;
    }
    PyObject* bound = ArgumentTuple(nparams);
    if (bound == nullptr) return nullptr;
    PyObject* result = nullptr;
    if (m_binder->BindInto(m_name.c_str(), bound, args, nargs, kwnames) && Ready()) result = CallStub(bound);
    ReleaseArgumentTuple(bound);
    return result;
}
