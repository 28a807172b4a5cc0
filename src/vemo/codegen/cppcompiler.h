// CppCompiler: generates a library's C++ stubs and registration code, builds and loads it.
#pragma once

#include "codegen/compiler.h"
#include "library/jitlib.h"
#include "library/lib_stamp.h"
#include "toolchain/toolchain.h"

class JitClassInfo;

// A module of more functions than this is generated in parts of this many functions each: the code
// of every part and the stubs of every part are translation units of their own.
constexpr size_t kFunctionsPerPart = 16;

class CppCompiler : public JitCompiler {
public:
    ~CppCompiler() override;

    bool Init(std::string& libFileName) override;
    bool BuildCode(int moduleIndex, std::string strJitFolder, std::vector<std::string>& srcs,
                   std::vector<std::string>& exports) override;
    bool CompileAndLink(std::string strJitFolder, std::vector<std::string> srcs,
                        std::vector<std::string> exports) override;
    // Compiles and links the modules of a library. With isolate, a module whose sources do not
    // compile is left out and moved to broken, with its diagnostics, while the others are linked;
    // built gets the files the compiler read. False, with an error set, when no library could be
    // made (every module broken, or any without isolate: CompileError of the first; a link
    // failure: LinkError).
    bool BuildModules(const std::string& jitFolder, std::vector<LibModuleRecord>& modules,
                      std::vector<BrokenModule>& broken, std::vector<LibDependency>& built,
                      bool isolate = true);
    bool LoadLib(const std::string& libFileName, JitHost* pHost) override;
    void UnloadLib() override;

    // Whether libFile would load: readable and, in vemo's cache, vouched for by its stamp.
    bool IsLoadable(const std::string& libFile);
    // MD5 of the loaded library's bytes; empty while none is loaded.
    const std::string& LoadedChecksum() const { return mLoadedChecksum; }
    // The size and MD5 of the library this process has just linked, as read once after the link;
    // false when there is none.
    bool BuiltChecksum(long long& size, std::string& checksum) const;

    std::string MapDataType(std::string type, bool& isNativeObj);
    bool BuildFuncCode(bool isExternImpl, JitFuncInfo* pFuncInfo, std::string& funcCode,
                       std::string& stubCode, std::string& externalDeclstubCode);
    std::string GetExportModuleName(int moduleIndex);
    bool BuildBlockCode(JitBlockType blockType, bool isExternImpl, JitFuncInfo* info,
                        std::string& code, std::string& stub, std::string& externDecl,
                        std::string& regLine);

    // The class generator (classes/cppcompiler_class.cpp).
    bool BuildClassCode(bool isExternImpl, std::string& className, JitClassInfo* pClassInfo,
                        std::string& code, std::string& stubCode, std::string& externalDeclstubCode,
                        std::string& prop_method_name_list, std::string& class_stub_func_list);
    bool BuildClassConstructorCode(bool isExternImpl, ClassFuncInfo* pClassFuncInfo,
                                   JitClassInfo* pClassInfo, std::string& code,
                                   std::string& stubCode, std::string& externalDeclstubCode);
    bool BuildClassFuncCode(unsigned int funcId, bool isExternImpl, ClassFuncInfo* pClassFuncInfo,
                            JitClassInfo* pClassInfo, std::string& code, std::string& stubCode,
                            std::string& externalDeclstubCode);
    // The C++ type of a method's parameter or result: the pointer type of a decorated class's
    // native class when type names one, else the mapped type; nativeClass tells which.
    std::string MapMemberType(std::string type, JitClassInfo*& nativeClass);
    std::string ArgumentCast(const std::string& t);
    // Writes the init file calling each module's entry of exports, in sorted order, and adds it
    // to srcs; false, with OSError naming it, when it cannot be written.
    bool BuildLoadModuleCode(std::string strJitFolder, std::vector<std::string>& srcs,
                             std::vector<std::string> exports);

private:
    // Links the objects tools compiled last into the library file, through a temporary name.
    bool LinkInPlace(const std::string& jitFolder, ToolchainRun& tools);
    bool ReadLoadable(const std::string& libFile, std::string& bytes, std::string& checksum);
    // Runs the loaded library's InitJitLib; false, with an error set, when it is missing, throws,
    // returns other than 0 or leaves an error set.
    bool RunInitJitLib(JitHost* pHost);

    std::string mLoadedChecksum;
    bool mJustBuilt = false;  // the library file is what this process has just linked
    // The bytes and MD5 of that library, read from its temporary file, which no other process
    // writes; its stamp and its load take them rather than reading and hashing the file again.
    std::string mBuiltBytes, mBuiltChecksum;
    int mLoadFd = -1;         // the memory file the loaded library was mapped from; -1 for none
};
