// JitLib's build: one build of a folder's library at a time, reuse of what another process or
// thread built meanwhile, the union of the modules the library on disk holds, and its stamp.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "codegen/compiler.h"
#include "codegen/cppcompiler.h"
#include "library/jitlib.h"
#include "manager/jitmgr.h"
#include "library/jit_folder.h"
#include "library/lib_stamp.h"
#include "toolchain/toolchain.h"
#include "utility.h"

int JitLib::DeclareModule(std::string moduleName) {
    mDeclaredModules.insert(moduleName);
    return AddModule(moduleName);
}

std::string JitLib::CacheLibFile() { return mPath + "/_jit_/bin/" + mSharedLibName + ".so"; }

bool JitLib::AllCurrent() {
    for (int i = 0; i < (int)mModuleNames.size(); i++) {
        if (!mDeclaredModules.count(mModuleNames[i])) continue;
        for (auto& kv : mFuncMap[i]) {
            const FuncInfo& entry = kv.second;
            JitFuncInfo* info = entry.pFuncInfo;
            if (info == nullptr || info->Lang() != cpp) continue;
            if (entry.hash != info->Hash()) return false;
            if (entry.blockType == JitBlockType::Func && entry.func == nullptr) return false;
        }
    }
    return true;
}

bool JitLib::ReloadIfCurrent() {
    CppCompiler* compiler = static_cast<CppCompiler*>(mCppCompiler);
    if (compiler == nullptr) return false;
    std::string libFile = CacheLibFile();
    LibStamp stamp;
    if (!stamp.Read(StampFileOf(libFile))) return false;
    if (stamp.checksum != compiler->LoadedChecksum()) {
        // Only a library that will load replaces the loaded one.
        if (!compiler->IsLoadable(libFile)) return false;
        UnloadLibs();
        if (!LoadLib(libFile)) {
            PyErr_Clear();
            return false;
        }
    }
    return AllCurrent();
}

// Process id of a file named "<anything>.<pid>.<n>.load"; 0 when the name has no such form.
static long LoadCopyOwner(const std::string& name) {
    size_t end = name.rfind('.', name.size() - 6);  // the dot before <n>
    if (end == std::string::npos || end == 0) return 0;
    size_t start = name.rfind('.', end - 1);
    if (start == std::string::npos) return 0;
    return std::atol(name.substr(start + 1, end - start - 1).c_str());
}

// Removes what killed runs left: temporary files (only the holder of the build lock writes them)
// and private load copies of processes that are gone.
static void RemoveLeftovers(const std::string& folder) {
    std::vector<std::string> subfolders, files;
    if (!dir(folder, subfolders, files)) return;
    for (const std::string& name : files) {
        bool stale = EndsWith(name, ".tmp");
        if (EndsWith(name, ".load")) {
            long pid = LoadCopyOwner(name);
            stale = pid == (long)getpid() || (pid > 0 && kill((pid_t)pid, 0) != 0 && errno == ESRCH);
        }
        if (stale) unlink((folder + "/" + name).c_str());
    }
}

bool JitLib::Generate(const std::string& jitFolder, std::vector<std::string>& srcs,
                      std::vector<std::string>& exports, LibStamp* stamp,
                      std::vector<std::string>& otherFiles) {
    std::vector<std::string> otherExports;
    for (int i = 0; i < (int)mModuleNames.size(); i++) {
        if (!mDeclaredModules.count(mModuleNames[i])) continue;  // kept from disk, not regenerated
        size_t firstSrc = srcs.size(), firstExport = exports.size();
        // Only the C++ sources are built; what the other generators write is only reported.
        bool written = !mCppCompiler || mCppCompiler->BuildCode(i, jitFolder, srcs, exports);
        for (JitCompiler* compiler : {mCsCompiler, mJavaCompiler})
            written = written && (!compiler || compiler->BuildCode(i, jitFolder, otherFiles,
                                                                   otherExports));
        if (!written) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_OSError, "vemo: cannot write the sources of library '%s' "
                             "under %s", mSharedLibName.c_str(), jitFolder.c_str());
            return false;
        }
        if (stamp == nullptr || exports.size() == firstExport) continue;
        LibModuleRecord record{mModuleNames[i], exports[firstExport],
                               std::vector<std::string>(srcs.begin() + firstSrc, srcs.end())};
        stamp->modules.push_back(record);
    }
    return true;
}

// Modules that the library on disk holds but this process has not declared stay in the library,
// built from the sources they were last generated into, while their Python file still exists:
// scripts that use different modules of one folder never undo each other's builds.
void JitLib::KeepForeignModules(const std::string& libFile, std::vector<std::string>& srcs,
                                std::vector<std::string>& exports, LibStamp& stamp) {
    LibStamp onDisk;
    if (!onDisk.ReadFor(libFile, BuildFingerprint(JITManager::I().GetPath()))) return;
    for (const LibModuleRecord& record : onDisk.modules) {
        if (mDeclaredModules.count(record.name) || !exists(mPath + "/" + record.name + ".py"))
            continue;
        bool whole = !record.srcs.empty();
        for (const std::string& src : record.srcs) whole = whole && exists(src);
        if (!whole) continue;
        srcs.insert(srcs.end(), record.srcs.begin(), record.srcs.end());
        exports.push_back(record.exportEntry);
        stamp.modules.push_back(record);
    }
    for (std::string folder : onDisk.includeDirs) {
        bool known = false;
        for (const std::string& mine : mIncludeDirs) known = known || mine == folder;
        if (!known) mIncludeDirs.push_back(folder);
    }
}

bool JitLib::Build(const std::string& jitFolder, std::vector<std::string>& out_files) {
    std::string modules;
    for (auto& name : mModuleNames)
        if (mDeclaredModules.count(name)) modules += name + " ";
    WriteStdout("Tavlo is Rebuilding " + modules + "\n");
    RemoveLeftovers(jitFolder + "/bin");
    RemoveLeftovers(jitFolder + "/src");
    LibStamp stamp;
    std::vector<std::string> srcs, exports, otherFiles;
    if (!Generate(jitFolder, srcs, exports, &stamp, otherFiles)) return false;
    KeepForeignModules(CacheLibFile(), srcs, exports, stamp);
    out_files = srcs;
    out_files.insert(out_files.end(), otherFiles.begin(), otherFiles.end());
    // The new library is built beside the loaded one and only replaces it once it is complete; a
    // module that does not compile is left out of it.
    if (mCppCompiler != nullptr) {
        std::vector<BrokenModule> broken;
        bool built = static_cast<CppCompiler*>(mCppCompiler)
                         ->BuildModules(jitFolder, stamp.modules, broken, stamp.dependencies);
        NoteBroken(broken, stamp.modules);
        if (!built) return false;
        std::string libFile = mCppCompiler->LibFileName();
        stamp.fingerprint = BuildFingerprint(JITManager::I().GetPath());
        stamp.includeDirs = mIncludeDirs;
        if (!static_cast<CppCompiler*>(mCppCompiler)->BuiltChecksum(stamp.size, stamp.checksum) ||
            !stamp.Write(StampFileOf(libFile))) {
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, StampFileOf(libFile).c_str());
            return false;
        }
    }
    WriteStdout("Tavlo finished Building\n");
    UnloadLibs();
    if (!LoadLib("")) return false;
    WriteStdout("Tavlo Reloaded\n");
    return true;
}

std::string JitLib::SourceKey(int moduleIndex) {
    std::map<std::string, std::string> hashes;
    for (auto& kv : mFuncMap[moduleIndex])
        if (kv.second.pFuncInfo != nullptr) hashes[kv.first] = kv.second.pFuncInfo->Hash();
    std::string key;
    for (auto& kv : hashes) key += kv.first + "=" + kv.second + "\n";
    return key;
}

void JitLib::NoteBroken(std::vector<BrokenModule>& broken,
                        const std::vector<LibModuleRecord>& built) {
    for (const LibModuleRecord& record : built) mBroken.erase(record.name);
    for (BrokenModule& module : broken) {
        auto it = mModuleMap.find(module.name);
        if (it == mModuleMap.end()) continue;
        module.sourceKey = SourceKey(it->second);
        mBroken[module.name] = module;
    }
}

bool JitLib::RaiseIfStillBroken(int moduleIndex) {
    auto it = mBroken.find(mModuleNames[moduleIndex]);
    if (it == mBroken.end()) return false;
    const BrokenModule& module = it->second;
    bool unchanged = module.depsKnown && module.sourceKey == SourceKey(moduleIndex);
    for (const LibDependency& dep : module.deps) unchanged = unchanged && DependencyCurrent(dep);
    if (!unchanged) {
        mBroken.erase(it);
        return false;
    }
    SetCompileError(module.message);
    return true;
}

bool JitLib::GenerateOnly(std::vector<std::string>& out_files, const char* outputFolder) {
    // A build's own folder is kept out of version control; generated sources written elsewhere for
    // shipping are not.
    std::string jitFolder =
        outputFolder ? std::string(outputFolder) + "/_jit_" : EnsureJitFolder(mPath);
    _mkdir(jitFolder.c_str());
    _mkdir((jitFolder + "/src").c_str());
    _mkdir((jitFolder + "/bin").c_str());
    BuildLock lock(mBuildMutex);
    if (!lock.Acquire(jitFolder)) return false;
    std::vector<std::string> srcs, exports, otherFiles;
    if (!Generate(jitFolder, srcs, exports, nullptr, otherFiles)) return false;
    // Generated code built elsewhere needs the init file that a build writes for itself.
    if (mCppCompiler &&
        !static_cast<CppCompiler*>(mCppCompiler)->BuildLoadModuleCode(jitFolder, srcs, exports))
        return false;
    out_files = srcs;
    out_files.insert(out_files.end(), otherFiles.begin(), otherFiles.end());
    return true;
}

// A folder that cannot be written may still hold the current library (a deployed project): it
// loads without the build lock or any write. Otherwise the error says why there is no build.
bool JitLib::LoadFromUnwritable() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (ReloadIfCurrent()) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return true;
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return false;
}

bool JitLib::GenAndBuild(std::vector<std::string>& out_files, bool bGenerateCodeOnly,
                         const char* outputFolder) {
    if (bGenerateCodeOnly) return GenerateOnly(out_files, outputFolder);
    if (!PrepareBuildFolders(mPath)) return LoadFromUnwritable();
    std::string jitFolder = mPath + "/_jit_";
    BuildLock lock(mBuildMutex);
    if (!lock.Acquire(jitFolder)) return false;
    // Another process or thread may have built what is needed while this one waited.
    if (ReloadIfCurrent()) return true;
    return Build(jitFolder, out_files);
}
