// VemoJitHost slots whose features are not built yet: each reports failure (null, false or -1).
#include "VemoJitHost.h"

// Native class objects.
NimbalJitPtr VemoJitHost::QueryOrCreate(NimbalJitPtr, const char*, void*) { return nullptr; }
NimbalJitPtr VemoJitHost::CreateJitObject(void*, const char*, const char*, NimbalJitPtr) {
    return nullptr;
}
bool VemoJitHost::ParseModule(NimbalJitPtr) { return false; }
void* VemoJitHost::GetClassProxyNative(NimbalJitPtr) { return nullptr; }

