// JitLib: modules and function maps, registration from loaded libraries, and the rebuild decision.
#include "library/jitlib.h"

#include <cstdio>
#include <type_traits>

#include "codegen/compiler.h"
#include "codegen/cppcompiler.h"
#include "codegen/cscompiler.h"
#include "codegen/javacompiler.h"
#include "classes/jitclassinfo.h"
#include "utility.h"
#include "host/native_jit_host.h"

// Descriptions keep pointers to their map entries: growing the vector of maps must move the maps.
static_assert(std::is_nothrow_move_constructible<std::unordered_map<std::string, FuncInfo>>::value,
              "function maps must move without copying their entries");

JitLib::JitLib(std::string path, std::string libName)
    : mBuildWithDebug(false),
      mSharedLibName(libName),
      mPath(path),
      mCppCompiler(nullptr),
      mCsCompiler(nullptr),
      mJavaCompiler(nullptr) {}

JitLib::~JitLib() {
    delete mCppCompiler;
    delete mCsCompiler;
    delete mJavaCompiler;
}

int JitLib::AddModule(std::string moduleName) {
    auto it = mModuleMap.find(moduleName);
    if (it != mModuleMap.end()) return it->second;
    mModuleNames.push_back(moduleName);
    int index = (int)mModuleNames.size() - 1;
    mModuleMap[moduleName] = index;
    mFuncMap.resize(mModuleMap.size());
    return index;
}

FuncInfo* JitLib::AddBlock(int moduleIndex, std::string& name, JitFuncInfo* pFuncInfo,
                           JitBlockType blockType) {
    auto& map = mFuncMap[moduleIndex];
    auto it = map.find(name);
    mGeneration++;
    if (it != map.end()) {
        it->second.pFuncInfo = pFuncInfo;
        return &it->second;
    }
    FuncInfo entry{"", nullptr, pFuncInfo, blockType};
    return &map.emplace(name, entry).first->second;
}

void JitLib::AddFuncPtr(int moduleIndex, const char* funcName, const char* hash, void* funcPtr) {
    auto& map = mFuncMap[moduleIndex];
    mGeneration++;
    auto it = map.find(funcName);
    if (it != map.end()) {
        it->second.func = (JitFuncPtr)funcPtr;
        it->second.hash = hash;
        return;
    }
    FuncInfo entry{hash, (JitFuncPtr)funcPtr, nullptr, JitBlockType::Func};
    map.emplace(funcName, entry);
}

// A class registration hands the loaded stubs to the class's description, made here when no
// decorator has described the class yet. Stubs built from other source than the description's
// current one are not taken: the class then rebuilds at its next instance.
void JitLib::AddClassPtr(int moduleIndex, const char* className, const char* hash, int propNum,
                         int methodNum, std::vector<std::string>& classMemberNames,
                         std::vector<void*>& classStubFuncs) {
    auto& map = mFuncMap[moduleIndex];
    mGeneration++;
    auto it = map.find(className);
    if (it == map.end()) {
        JitClassInfo* created = new JitClassInfo(this, moduleIndex);  // lives as long as the process
        FuncInfo entry{hash, nullptr, created, JitBlockType::Class};
        it = map.emplace(className, entry).first;
    }
    it->second.hash = hash;
    // Instances and proxy types may call these stubs for as long as the process runs.
    if (mCppCompiler) mCppCompiler->KeepLoadedLibMapped();
    JitClassInfo* info = dynamic_cast<JitClassInfo*>(it->second.pFuncInfo);
    if (info == nullptr) return;
    if (info->Hash().empty() || info->Hash() == hash)
        info->SetStubs(propNum, methodNum, classMemberNames, classStubFuncs);
    info->SetStoredHash(hash);
}

JitFuncInfo* JitLib::QueryFuncOrClassInfo(int nModuleIndex, std::string name) {
    if (nModuleIndex < 0 || nModuleIndex >= (int)mFuncMap.size()) return nullptr;
    auto it = mFuncMap[nModuleIndex].find(name);
    return it == mFuncMap[nModuleIndex].end() ? nullptr : it->second.pFuncInfo;
}

JitFuncInfo* JitLib::FindBlockFromNameSpace(std::string& moduleName, std::string& name) {
    auto it = mModuleMap.find(moduleName);
    return it == mModuleMap.end() ? nullptr : QueryFuncOrClassInfo(it->second, name);
}

JitClassInfo* JitLib::FindClassFromNameSpace(std::string& moduleName, std::string& className) {
    return dynamic_cast<JitClassInfo*>(FindBlockFromNameSpace(moduleName, className));
}

JitClassInfo* JitLib::FindClassByTypeName(const std::string& typeName) {
    std::string name = typeName;
    trim(name);
    if (!name.empty() && name.back() == '*') name.pop_back();
    trim(name);
    for (auto& map : mFuncMap)
        for (auto& kv : map) {
            JitClassInfo* info = dynamic_cast<JitClassInfo*>(kv.second.pFuncInfo);
            if (info && (info->Name() == name || info->NativeClassName() == name)) return info;
        }
    return nullptr;
}

// Whether the entry holds loaded native code built from the description's current source.
static bool Matches(FuncInfo* entry, JitFuncInfo* pFuncInfo) {
    return entry != nullptr && entry->func != nullptr && entry->hash == pFuncInfo->Hash();
}

static FuncInfo* FindEntry(std::unordered_map<std::string, FuncInfo>& map, JitFuncInfo* pFuncInfo) {
    auto it = map.find(pFuncInfo->Name());
    return it == map.end() ? nullptr : &it->second;
}

JitFuncPtr JitLib::QueryFunc(JitFuncInfo* pFuncInfo) {
    const char* name = pFuncInfo->Name().c_str();
    int idx = pFuncInfo->ModuleIndex();
    if (idx < 0 || idx >= (int)mFuncMap.size()) {
        PyErr_Format(PyExc_RuntimeError, "%s(): its module is not part of library '%s'", name,
                     mSharedLibName.c_str());
        return nullptr;
    }
    if (pFuncInfo->Lang() != cpp || mCppCompiler == nullptr) {
        PyErr_Format(PyExc_NotImplementedError,
                     "%s(): only C++ functions run natively; declare it with lang=\"cpp\"", name);
        return nullptr;
    }
    FuncInfo* entry = FindEntry(mFuncMap[idx], pFuncInfo);
    if (entry != nullptr && entry->pFuncInfo != pFuncInfo && entry->pFuncInfo != nullptr) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s(): this proxy belongs to an earlier definition of %s in module '%s'; "
                     "call the current one",
                     name, name, mModuleNames[idx].c_str());
        return nullptr;
    }
    if (!Matches(entry, pFuncInfo)) {
        if (RaiseIfStillBroken(idx)) return nullptr;
        std::vector<std::string> out_files;
        if (!GenAndBuild(out_files, false, nullptr)) return nullptr;
        entry = FindEntry(mFuncMap[idx], pFuncInfo);
    }
    if (!Matches(entry, pFuncInfo)) {
        if (RaiseIfStillBroken(idx)) return nullptr;  // its module did not compile
        PyErr_Format(PyExc_RuntimeError, "%s(): the library built from '%s' does not provide it",
                     name, mPath.c_str());
        return nullptr;
    }
    pFuncInfo->SetEntry(entry);
    return entry->func;
}

// Creates a language's generator on first use, pointed at lib, and initialises it.
template <class T>
static void CreateCompiler(JitCompiler*& compiler, JitLib* lib, bool b, std::string& libFileName) {
    if (!b || compiler != nullptr) return;
    compiler = new T();
    compiler->SetLib(lib);
    compiler->Init(libFileName);
}

void JitLib::SetHaveCppFunc(bool b, std::string& libFileName) {
    CreateCompiler<CppCompiler>(mCppCompiler, this, b, libFileName);
}

// C# and Java functions are generated (C#) or named (Java) but never run: calling one raises
// NotImplementedError.
void JitLib::SetHaveCsFunc(bool b) {
    std::string empty;
    CreateCompiler<CsCompiler>(mCsCompiler, this, b, empty);
}

void JitLib::SetHaveJavaFunc(bool b) {
    std::string empty;
    CreateCompiler<JavaCompiler>(mJavaCompiler, this, b, empty);
}

JitCompiler* JitLib::Compiler(LangType lang) {
    switch (lang) {
        case cpp: return mCppCompiler;
        case cs: return mCsCompiler;
        case java: return mJavaCompiler;
        default: return nullptr;
    }
}

void JitLib::AddIncludeFile(LangType lang, std::string& file) {
    if (JitCompiler* compiler = Compiler(lang)) compiler->AddIncludeFile(file);
}

// Stubs of an unloaded library must never be handed out: every entry forgets its stub and hash.
void JitLib::ForgetStubs() {
    mGeneration++;
    for (auto& map : mFuncMap)
        for (auto& kv : map) {
            kv.second.func = nullptr;
            kv.second.hash.clear();
            if (JitClassInfo* info = dynamic_cast<JitClassInfo*>(kv.second.pFuncInfo)) info->Reset();
        }
}

void JitLib::UnloadLibs() {
    for (JitCompiler* compiler : {mCppCompiler, mCsCompiler, mJavaCompiler})
        if (compiler) compiler->UnloadLib();
    ForgetStubs();
}

bool JitLib::LoadLib(std::string libFileName) {
    JitHost* host = &NativeJitHost::I();  // native code gets failures as exceptions
    for (JitCompiler* compiler : {mCppCompiler, mCsCompiler, mJavaCompiler})
        if (compiler) return compiler->LoadLib(libFileName, host);
    return true;
}
