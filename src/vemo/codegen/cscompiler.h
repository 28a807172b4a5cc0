// CsCompiler: writes the C# functions of a library as a code file and a stub file per module.
#pragma once

#include "codegen/compiler.h"

class CsCompiler : public JitCompiler {
public:
    bool Init(std::string& libFileName) override;
    // Writes <module>.cs and <module>.stub.cs into strJitFolder for a module with C# functions and
    // appends their paths, and the implementation files of external functions, to srcs. False, with
    // OSError set, when a file cannot be written.
    bool BuildCode(int moduleIndex, std::string strJitFolder, std::vector<std::string>& srcs,
                   std::vector<std::string>& exports) override;
    // C# sources are not built: nothing is handed to the C/C++ tool chain; true.
    bool CompileAndLink(std::string strJitFolder, std::vector<std::string> srcs,
                        std::vector<std::string> exports) override;
    // Loads nothing; false.
    bool LoadLib(const std::string& libFileName, JitHost* pHost) override;
    void UnloadLib() override {}

    std::string MapDataType(std::string type);
    bool BuildCodeFiles(std::string& funcName, FuncParseInfo& info, std::string& code,
                        std::string& stubCode);
};
