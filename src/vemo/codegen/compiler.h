// JitCompiler: the per-language generator and builder of one library's native code.
#pragma once

#include <string>
#include <vector>

#include "Jit_Host.h"
#include "describe/jitfuncinfo.h"

class JitLib;

// Marks native code of a loaded library as running for the life of a scope. A stub that calls back
// into Python may return into its library after the callback rebuilt it, so no library is
// unmapped while any stub runs.
class NativeCallScope {
public:
    NativeCallScope() { s_depth++; }
    ~NativeCallScope() { s_depth--; }
    static bool Active() { return s_depth > 0; }

private:
    static int s_depth;
};

// The texts of one function that every generator writes.
struct StubText {
    std::string declaration;  // "<ret> <name>\n(\n" and "\t<type> <param>,\n" lines, then ")"
    std::string externDecl;   // "extern " and the declaration on one line, tabs as blanks
    std::string argText;      // "\t\t(<type>)objs[<i>],\n" lines: the stub's call arguments
};
// params holds (C++ type, name) per parameter; casts, when given, what each argument is converted
// to in the stub instead of its type.
StubText MakeStubText(const std::string& name, const std::string& retType,
                      const std::vector<std::pair<std::string, std::string>>& params,
                      const std::vector<std::string>* casts = nullptr);
// The stub of function name: converts the call's tuple, calls name, returns a new reference.
// inStub stands before the stub's first statement.
std::string StubCode(const std::string& name, const std::string& inStub, const std::string& argText);

class JitCompiler {
public:
    virtual ~JitCompiler() {}

    virtual bool Init(std::string& libFileName) = 0;
    // Writes the module's sources; appends what it wrote to srcs and its entry to exports.
    virtual bool BuildCode(int moduleIndex, std::string strJitFolder, std::vector<std::string>& srcs,
                           std::vector<std::string>& exports) = 0;
    // Compiles and links the library; false, with a Python error set, when a step fails.
    virtual bool CompileAndLink(std::string strJitFolder, std::vector<std::string> srcs,
                                std::vector<std::string> exports) = 0;
    // Loads the library file (libFileName, or the one named before when empty) and runs its
    // InitJitLib with pHost; true as well when that file is loaded already. False, with an error
    // set, when it cannot be loaded or registered: nothing of it stays loaded then.
    virtual bool LoadLib(const std::string& libFileName, JitHost* pHost) = 0;
    virtual void UnloadLib() = 0;

    // The loaded library stays mapped until the process ends, also once it is replaced.
    void KeepLoadedLibMapped() { mKeepMapped = true; }
    void SetLib(JitLib* lib) { mJitLib = lib; }
    // A header named again (a module decorated again after a reload) is included once.
    void AddIncludeFile(std::string file) {
        for (auto& name : mIncludes)
            if (name == file) return;
        mIncludes.push_back(file);
    }
    const std::string& LibFileName() const { return mLibFileName; }
    bool IsLoaded() const { return mLibHandle != nullptr; }
    // Reads a whole Python function text (header and body) into info; false when it has no header.
    bool TranslateCode(std::string& funcName, std::string& code, FuncParseInfo& info);

protected:
    JitLib* mJitLib = nullptr;
    std::string mLibFileName;
    void* mLibHandle = nullptr;
    bool mKeepMapped = false;
    std::vector<std::string> mIncludes;
};
