// The instance whose native member runs on this thread, which pointers handed back by native code
// are taken to point into.
#pragma once

#include <Python.h>

class CallingInstance {
public:
    // self (borrowed) runs until this scope ends; null for native code that belongs to no instance.
    explicit CallingInstance(PyObject* self) : m_outer(s_current) { s_current = self; }
    ~CallingInstance() { s_current = m_outer; }
    CallingInstance(const CallingInstance&) = delete;
    CallingInstance& operator=(const CallingInstance&) = delete;

    // The instance of the innermost native member running on this thread, or null (borrowed).
    static PyObject* Current() { return s_current; }

private:
    PyObject* m_outer;
    // Of the initial-exec model, as the lock state of host/unlocked_body.h: every function and
    // method call saves and restores it, with one instruction each and no call. Defined here with
    // its constant first value, so that no access asks for a thread's initialisation first.
    static inline thread_local PyObject* s_current __attribute__((tls_model("initial-exec"))) =
        nullptr;
};
