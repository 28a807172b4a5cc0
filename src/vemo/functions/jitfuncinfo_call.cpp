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

// Runs the stub; what it throws becomes the Python error RaiseCaughtException makes of it, naming
// this function (and the argument a failed conversion came from).
inline PyObject* JitFuncInfo::CallStub(PyObject* args) {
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

inline bool JitFuncInfo::Current() {
    return mJitLib != nullptr && m_readyGeneration == mJitLib->Generation();
}

inline bool JitFuncInfo::Ready() { return Current() || MakeReady(); }

// Looks the stub of this description up (and builds) once the library changed since it was last
// found; what a rebuild throws is raised, so the caller still gives its argument tuple back.
bool JitFuncInfo::MakeReady() {
    if (mJitLib == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "%s(): this function belongs to no library", m_name.c_str());
        return false;
    }
    try {
        if (mJitLib->QueryFunc(this) == nullptr) return false;
    } catch (...) {
        RaiseCaughtException();
        return false;
    }
    m_readyGeneration = mJitLib->Generation();
    return true;
}

// Every parameter by position to a function whose stub is current: the common call, which
// binds nothing and looks nothing up.
PyObject* JitFuncInfo::Call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (kwnames == nullptr && nargs == m_binder->Count() && Current()) {
        PyObject* bound = m_args.TakeFilled(args, nargs);
        if (bound == nullptr) return nullptr;
        PyObject* result = CallStub(bound);
        m_args.GiveFilled(bound);
        return result;
    }
    return CallBinding(args, nargs, kwnames);
}

// The arguments are bound before the library is looked at, so a call that cannot bind fails
// without building.
PyObject* JitFuncInfo::CallBinding(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Py_ssize_t nparams = m_binder->Count();
    if (kwnames == nullptr && nargs == nparams) return Ready() ? Call(args, nargs, kwnames) : nullptr;
    PyObject* bound = m_args.Take(nparams);
    if (bound == nullptr) return nullptr;
    PyObject* result = m_binder->BindInto(m_name.c_str(), bound, args, nargs, kwnames) && Ready()
                           ? CallStub(bound)
                           : nullptr;
    m_args.Give(bound);
    return result;
}
