// CppCompiler: generates a library's C++ stubs and registration code, builds and loads it.
#pragma once

#include "compiler.h"

// Carries a library from generated C++ to loaded code. CompileAndLink has BuildLoadModuleCode
// write the registration source first, then records the linked file as the one LoadLib takes when
// given an empty name. LoadLib refuses while a library is held, so UnloadLib must come before a
// reload.
class CppCompiler : public JitCompiler {
public:
    ~CppCompiler() override;

    bool Init(std::string& libFileName) override;
    bool BuildCode(int moduleIndex, std::string strJitFolder, std::vector<std::string>& srcs,
                   std::vector<std::string>& exports) override;
    bool CompileAndLink(std::string strJitFolder, std::vector<std::string> srcs,
                        std::vector<std::string> exports) override;
    bool LoadLib(const std::string& libFileName, JitHost* pHost) override;
    // While native code is running the handle is only set aside, and a later unload closes it.
    void UnloadLib() override;

    std::string MapDataType(std::string type, bool& isNativeObj);
    bool BuildFuncCode(bool isExternImpl, JitFuncInfo* pFuncInfo, std::string& funcCode,
                       std::string& stubCode, std::string& externalDeclstubCode);
    std::string GetExportModuleName(int moduleIndex);
    bool BuildLoadModuleCode(std::string strJitFolder, std::vector<std::string>& srcs,
                             std::vector<std::string> exports);
};
