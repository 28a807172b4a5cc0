// The error boundary: a caught C++ exception becomes the Python error it stands for.
#include "module/boundary.h"

#include <exception>
#include <new>

#include "Jit_Object.h"
#include "host/native_jit_host.h"

// RuntimeError for an exception that is neither a Tavlo::Error nor std::bad_alloc; what is null for
// one not derived from std::exception. An error native code left set comes first.
static void SetRuntimeError(const char* name, const char* suffix, const char* what) {
    if (PyErr_Occurred()) return;
    if (name == nullptr)
        PyErr_SetString(PyExc_RuntimeError,
                        what != nullptr ? what : "vemo: a C++ exception of unknown type was thrown");
    else if (what != nullptr)
        PyErr_Format(PyExc_RuntimeError, "%s%s: native code threw an exception: %s", name, suffix,
                     what);
    else
        PyErr_Format(PyExc_RuntimeError, "%s%s: native code threw an exception", name, suffix);
}

void RaiseCaughtException(const char* name, const char* suffix, PyObject* args,
                          const std::vector<PyObject*>& argNames) noexcept {
    try {
        throw;
    } catch (Tavlo::Error& e) {
        RaiseNativeError(e, name != nullptr ? name : "vemo", args, argNames);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        SetRuntimeError(name, suffix, e.what());
    } catch (...) {
        SetRuntimeError(name, suffix, nullptr);
    }
}
