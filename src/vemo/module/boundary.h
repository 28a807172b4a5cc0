// The error boundary: what C++ throws never unwinds through the interpreter's frames.
#pragma once

#include <Python.h>

#include <string>
#include <type_traits>
#include <vector>

// Sets the Python error for the C++ exception being handled; call it only inside a catch block. A
// Tavlo::Error raises the interpreter error it carries (named after the argument of argNames it came
// from when it was thrown converting an item of args); std::bad_alloc raises MemoryError; any other
// exception RuntimeError "<name><suffix>: native code threw an exception: <what>", without what for
// one not derived from std::exception, and keeps an error native code left set instead. A null name
// stands for no caller to name: the RuntimeError is what() alone, or a fixed text.
void RaiseCaughtException(const char* name, const char* suffix, PyObject* args,
                          const std::vector<PyObject*>& argNames) noexcept;

// For a call that binds no arguments.
inline const std::vector<PyObject*> kNoArgumentNames;

inline void RaiseCaughtException() noexcept {
    RaiseCaughtException(nullptr, "", nullptr, kNoArgumentNames);
}

// Runs body, a function the interpreter called into, and returns its result; when body throws, the
// exception becomes the Python error it stands for and failure is returned. Costs nothing while
// nothing is thrown.
template <class F>
inline std::invoke_result_t<F&> Boundary(std::invoke_result_t<F&> failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        RaiseCaughtException();
        return failure;
    }
}

// Runs body for code that cannot hand an error to its caller (a tp_dealloc): what body throws, or an
// error it leaves set, is reported as unraisable on behalf of owner, the exception's message naming
// name as RaiseCaughtException does; an error pending before stays pending.
template <class F>
inline void DeallocBoundary(PyObject* owner, const char* name, F&& body) noexcept {
    bool pending = PyErr_Occurred() != nullptr;  // the common case, none, has nothing to put aside
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    if (pending) PyErr_Fetch(&type, &value, &traceback);
    try {
        body();
    } catch (...) {
        RaiseCaughtException(name, "", nullptr, kNoArgumentNames);
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(owner);
    if (pending) PyErr_Restore(type, value, traceback);
}
