// JavaCompiler: names a library's Java archive; Java functions are neither generated nor built.
#pragma once

#include "codegen/compiler.h"

class JavaCompiler : public JitCompiler {
public:
    bool Init(std::string& libFileName) override;
    // Nothing to write or build: true, with srcs and exports untouched.
    bool BuildCode(int moduleIndex, std::string strJitFolder, std::vector<std::string>& srcs,
                   std::vector<std::string>& exports) override;
    bool CompileAndLink(std::string strJitFolder, std::vector<std::string> srcs,
                        std::vector<std::string> exports) override;
    // Loads nothing; false.
    bool LoadLib(const std::string& libFileName, JitHost* pHost) override;
    void UnloadLib() override {}
};
