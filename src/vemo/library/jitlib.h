// JitLib: one generated library: its modules, function maps, compilers and the rebuild decision.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "describe/jitfuncinfo.h"
#include "library/build_lock.h"
#include "library/lib_stamp.h"

class JitCompiler;
class JitClassInfo;

enum class JitBlockType { Func = 0, Class = 1 };

typedef NimbalJitPtr (*JitFuncPtr)(NimbalJitPtr);

// One entry of a module's function map.
struct FuncInfo {
    std::string hash;         // the hash the loaded library registered; empty until then
    JitFuncPtr func;          // native stub of a function; null for classes and until registered
    JitFuncInfo* pFuncInfo;   // the description, not owned; null until a decorator describes it
    JitBlockType blockType;
};

class JitLib {
public:
    JitLib(std::string path, std::string libName);
    ~JitLib();

    int AddModule(std::string moduleName);
    // A module this process declares functions or classes in (its Python file was run here), as
    // opposed to one that only a loaded library registered.
    int DeclareModule(std::string moduleName);
    std::string ModuleName(int i) { return mModuleNames[i]; }
    int ModuleCount() { return (int)mModuleNames.size(); }
    std::unordered_map<std::string, FuncInfo>& FuncMap(int i) { return mFuncMap[i]; }

    FuncInfo* AddBlock(int moduleIndex, std::string& name, JitFuncInfo* pFuncInfo,
                       JitBlockType blockType);
    void AddFuncPtr(int moduleIndex, const char* funcName, const char* hash, void* funcPtr);
    void AddClassPtr(int moduleIndex, const char* className, const char* hash, int propNum,
                     int methodNum, std::vector<std::string>& classMemberNames,
                     std::vector<void*>& classStubFuncs);
    // The native stub for a call of pFuncInfo, rebuilding the library first when its code is missing
    // or stale; null, with a Python error set, when there is none.
    JitFuncPtr QueryFunc(JitFuncInfo* pFuncInfo);
    JitFuncInfo* QueryFuncOrClassInfo(int nModuleIndex, std::string name);
    // The description registered under name in the module named moduleName, or null.
    JitFuncInfo* FindBlockFromNameSpace(std::string& moduleName, std::string& name);
    JitClassInfo* FindClassFromNameSpace(std::string& moduleName, std::string& className);
    // The decorated class of any module whose name or native name is typeName (a trailing '*'
    // allowed), or null.
    JitClassInfo* FindClassByTypeName(const std::string& typeName);

    void SetHaveCppFunc(bool b, std::string& libFileName);
    void SetHaveCsFunc(bool b);
    void SetHaveJavaFunc(bool b);
    JitCompiler* Compiler(LangType lang);
    // Regenerates all sources and, unless bGenerateCodeOnly, rebuilds and reloads. False, with a
    // Python error set, when generation or a build step fails; the loaded code then stays as it was.
    bool GenAndBuild(std::vector<std::string>& out_files, bool bGenerateCodeOnly,
                     const char* outputFolder);
    bool LoadLib(std::string libFileName);
    void UnloadLibs();
    void AddIncludeFile(LangType lang, std::string& file);

    // When the module of a call did not compile and nothing it was built from changed since:
    // true, with its CompileError set again, so that each call reports it without a rebuild.
    bool RaiseIfStillBroken(int moduleIndex);

    // Changes whenever an entry of the function maps changes: a description that found its stub
    // current in one generation needs no new look-up while the generation stays.
    unsigned long long Generation() { return mGeneration; }

    std::string LibFileName() { return mSharedLibName; }
    // The library file that builds write: <folder>/_jit_/bin/<library>.so.
    std::string CacheLibFile();
    std::string& Path() { return mPath; }
    void SetDebug(bool b) { mBuildWithDebug = mBuildWithDebug || b; }
    bool IsBuildWithDebug() { return mBuildWithDebug; }
    void AddIncludeDir(std::string& folder) { mIncludeDirs.push_back(folder); }
    std::vector<std::string>& IncludeDirs() { return mIncludeDirs; }

private:
    void ForgetStubs();
    // Whether every declared function has its stub, registered under its current hash.
    bool AllCurrent();
    // Loads the library on disk when it differs from the one loaded; then whether all is current.
    bool ReloadIfCurrent();
    // Writes the sources of the declared modules: the C++ ones to srcs and exports (and the stamp),
    // those of the C# and Java generators, which are not built, to otherFiles.
    bool Generate(const std::string& jitFolder, std::vector<std::string>& srcs,
                  std::vector<std::string>& exports, struct LibStamp* stamp,
                  std::vector<std::string>& otherFiles);
    void KeepForeignModules(const std::string& libFile, std::vector<std::string>& srcs,
                            std::vector<std::string>& exports, struct LibStamp& stamp);
    bool Build(const std::string& jitFolder, std::vector<std::string>& out_files);
    // Writes the sources of the declared modules and the init file into outputFolder's _jit_
    // (the library's own without one), building nothing.
    bool GenerateOnly(std::vector<std::string>& out_files, const char* outputFolder);
    // After a failed PrepareBuildFolders, whose error is set: true, with no error, when the library
    // on disk is current and loaded; else false with that error kept.
    bool LoadFromUnwritable();
    // The hashes of the module's C++ functions and classes, in name order: what its sources were.
    std::string SourceKey(int moduleIndex);
    // Remembers the modules a build left out, and forgets those it built.
    void NoteBroken(std::vector<BrokenModule>& broken, const std::vector<LibModuleRecord>& built);

    bool mBuildWithDebug;
    unsigned long long mGeneration = 1;
    std::string mSharedLibName;
    std::vector<std::string> mModuleNames;
    std::unordered_map<std::string, int> mModuleMap;
    std::unordered_set<std::string> mDeclaredModules;
    LibBuildMutex mBuildMutex;
    std::vector<std::unordered_map<std::string, FuncInfo>> mFuncMap;
    std::string mPath;
    std::vector<std::string> mIncludeDirs;
    std::map<std::string, BrokenModule> mBroken;  // by module name
    JitCompiler* mCppCompiler;
    JitCompiler* mCsCompiler;
    JitCompiler* mJavaCompiler;
};
