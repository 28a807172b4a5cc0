// JitFuncInfo::Call: binds a call's arguments like Python does and runs the native stub.
#include <exception>

#include "argbinder.h"
#include "compiler.h"
#include "jitfuncinfo.h"
#include "jitlib.h"
#include "NativeJitHost.h"

bool JitFuncInfo::SetDefaultsFrom(PyObject* pyFunc) {
    return m_binder->SetFrom(pyFunc, m_funcHead.parameters);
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
        RaiseNativeError(e, m_name.c_str(), args, m_binder->Names());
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
    if (result == nullptr)
        PyErr_Format(PyExc_SystemError, "%s(): native code returned no value", m_name.c_str());
    return result;
}

// Whether the library has (or, after a rebuild, gets) this function's stub; a wrapper failure
// inside the rebuild is raised, not let out of the module.
bool JitFuncInfo::FindStub() {
    try {
        return mJitLib && mJitLib->QueryFunc(this) != nullptr;
    } catch (Tavlo::Error& e) {
        RaiseNativeError(e, m_name.c_str(), nullptr, m_binder->Names());
        return false;
    }
}

PyObject* JitFuncInfo::Call(PyObject* args, PyObject* kwargs) {
    bool plain = (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) &&
                 PyTuple_GET_SIZE(args) == m_binder->Count();
    PyObject* bound = plain ? args : m_binder->Bind(m_name.c_str(), args, kwargs);
    if (bound == nullptr) return nullptr;
    bool ready = m_entry != nullptr && m_entry->pFuncInfo == this && m_entry->func != nullptr &&
                 m_entry->hash == m_hash;
    PyObject* result = nullptr;
    if (ready || FindStub()) result = CallStub(bound);
    else if (!mJitLib && !PyErr_Occurred())
        PyErr_Format(PyExc_RuntimeError, "%s(): this function belongs to no library", m_name.c_str());
    if (!plain) Py_DECREF(bound);
    return result;
}
