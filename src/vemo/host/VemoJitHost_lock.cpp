// VemoJitHost's lock slots: a native body lets the interpreter lock go and takes it back.
#include "host/VemoJitHost.h"
#include "host/unlocked_body.h"

__thread PyThreadState* g_unlockedState __attribute__((tls_model("initial-exec"))) = nullptr;

long long g_unlockedBodies = 0;

void VemoJitHost::ReleaseLock() {
    PyThreadState*& state = UnlockedState();
    if (state != nullptr) return;
    __atomic_add_fetch(&g_unlockedBodies, 1, __ATOMIC_RELAXED);  // before the lock goes
    state = PyEval_SaveThread();
}

void VemoJitHost::TakeLock() {
    PyThreadState*& state = UnlockedState();
    if (state == nullptr) return;
    PyThreadState* saved = state;
    state = nullptr;
    PyEval_RestoreThread(saved);
    __atomic_sub_fetch(&g_unlockedBodies, 1, __ATOMIC_RELAXED);  // once it is back
}
