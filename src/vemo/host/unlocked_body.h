// The interpreter lock around native bodies that run without it (vemo.func(nogil=True)).
#pragma once

#include <Python.h>

#include <string_view>

// The thread state a native body released the lock with on this thread, null while it holds it.
// Of the initial-exec model, so a slot reads it with one instruction and no call.
extern __thread PyThreadState* g_unlockedState __attribute__((tls_model("initial-exec")));
inline PyThreadState*& UnlockedState() { return g_unlockedState; }

// How many threads run a native body that let the lock go (changed only with the lock held).
// While it is 0, whoever runs library code holds the lock: the library may count references
// itself (JitHostLayout::unlockedBodies).
extern long long g_unlockedBodies;

// Takes the lock back for one host operation made while a native body runs without it, and lets
// it go again afterwards (also when the operation throws). Costs a thread-local read otherwise.
class LockForSlot {
    PyThreadState* m_state;

public:
    LockForSlot() : m_state(UnlockedState()) {
        if (m_state != nullptr) {
            UnlockedState() = nullptr;
            PyEval_RestoreThread(m_state);
        }
    }
    ~LockForSlot() {
        if (m_state != nullptr) UnlockedState() = PyEval_SaveThread();
    }
    LockForSlot(const LockForSlot&) = delete;
    LockForSlot& operator=(const LockForSlot&) = delete;
};

// The slots not wrapped in a LockForSlot: those that hand the lock over themselves, and Layout,
// which touches nothing of the interpreter's.
constexpr bool HandsLockOver(std::string_view slotName) {
    return slotName == "ReleaseLock" || slotName == "TakeLock" || slotName == "Layout";
}
