// VemoJitHost registration slots: a loaded library enters its modules, functions and classes.
#include "host/VemoJitHost.h"
#include "library/jitlib.h"

// context is the JitLib that the loader handed to InitJitLib.
int VemoJitHost::AddModule(void* context, const char* moduleName) {
    return ((JitLib*)context)->AddModule(std::string(moduleName));
}

void VemoJitHost::AddFunc(int moduleIndex, void* context, const char* hash, const char* funcName,
                          void* funcPtr) {
    ((JitLib*)context)->AddFuncPtr(moduleIndex, funcName, hash, funcPtr);
}

void VemoJitHost::AddClass(int moduleIndex, void* context, const char* hash, const char* className,
                           int propNum, int methodNum, std::vector<std::string>& classMemberNames,
                           std::vector<void*>& classStubFuncs) {
    ((JitLib*)context)->AddClassPtr(moduleIndex, className, hash, propNum, methodNum,
                                    classMemberNames, classStubFuncs);
}
