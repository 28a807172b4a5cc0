// CppCompiler build and load: compile and link with the interpreter's tool chain, then load the
// library from a private copy and run its InitJitLib.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "codegen/cpp_names.h"
#include "codegen/cppcompiler.h"
#include "file_io.h"
#include "toolchain/load_copy.h"
#include "toolchain/toolchain.h"
#include "library/cache_trust.h"
#include "library/jitlib.h"
#include "manager/jitmgr.h"
#include "library/lib_stamp.h"
#include "md5.h"
#include "module/boundary.h"
#include "utility.h"

using Tavlo::Object;

CppCompiler::~CppCompiler() { UnloadLib(); }

// The include folders: the shared headers, the library's folder, then the decorator's folders.
static std::vector<std::string> IncludeDirs(JitLib* lib) {
    std::vector<std::string> dirs{JITManager::I().GetPath(), lib->Path()};
    for (std::string folder : lib->IncludeDirs()) {
        MakeOSPath(folder);
        dirs.push_back(IsAbsPath(folder) ? folder : lib->Path() + "/" + folder);
    }
    return dirs;
}

// The translation units of a build: a module's code file and the stub file of the same name make
// one unit; the init file joins the first unit of a stub file alone (a module's registration when
// it is in parts, else the first module's unit: one compile less; it changes only with the module
// list); every other source (the code or the stubs of one part of a module in parts, a function's
// own code file, a file of an external implementation) is a unit of its own. Sorted, so the same
// sources link the same way.
static std::vector<std::vector<std::string>> Units(const std::vector<std::string>& srcs) {
    std::vector<std::vector<std::string>> units;
    std::string initFile;
    for (const std::string& src : srcs) {
        if (EndsWith(src, ".init.cpp"))
            initFile = src;
        else if (EndsWith(src, ".stub.cpp") && !units.empty() && units.back().size() == 1 &&
                 units.back()[0] == src.substr(0, src.size() - 9) + ".cpp")
            units.back().push_back(src);
        else
            units.push_back({src});
    }
    std::sort(units.begin(), units.end());
    if (initFile.empty()) return units;
    std::vector<std::string>* joined = nullptr;
    for (auto& unit : units)
        if (EndsWith(unit.back(), ".stub.cpp") && (joined == nullptr || (unit.size() == 1 &&
                                                                         joined->size() > 1)))
            joined = &unit;
    if (joined != nullptr) joined->push_back(initFile);
    else units.push_back({initFile});
    return units;
}

// The headers that the code and stub files of a module both include: each is included once per
// unit (system headers have guards of their own).
static std::vector<std::string> OnceHeaders(const std::vector<std::string>& includes) {
    std::vector<std::string> once;
    for (const std::string& name : includes)
        if (!IsSystemInclude(name)) once.push_back(name);
    return once;
}

// The index of the module among modules whose sources hold file; -1 for none (the init file).
static int ModuleOfFile(const std::vector<LibModuleRecord>& modules, const std::string& file) {
    for (size_t i = 0; i < modules.size(); i++)
        for (const std::string& src : modules[i].srcs)
            if (src == file) return (int)i;
    return -1;
}

// Drops the files inside folders from deps: generated files are made again from the sources a
// module's hashes stand for.
static void DropInside(std::vector<LibDependency>& deps, const std::vector<std::string>& folders) {
    std::vector<LibDependency> kept;
    for (const LibDependency& dep : deps) {
        bool inside = false;
        for (const std::string& folder : folders)
            inside = inside || dep.path.compare(0, folder.size() + 1, folder + "/") == 0;
        if (!inside) kept.push_back(dep);
    }
    deps.swap(kept);
}

// Moves the modules owning a unit that failed from modules to broken; false when none failed.
static bool SetAsideBroken(const std::vector<std::vector<std::string>>& units,
                           std::vector<UnitFailure>& results, std::vector<LibModuleRecord>& modules,
                           std::vector<BrokenModule>& broken) {
    std::vector<bool> failed(modules.size(), false);
    std::vector<BrokenModule> found(modules.size());
    bool any = false;
    for (size_t u = 0; u < units.size(); u++) {
        if (!results[u].failed) continue;
        for (const std::string& file : units[u]) {
            int m = ModuleOfFile(modules, file);
            if (m < 0 || failed[m]) continue;
            failed[m] = any = true;
            found[m] = BrokenModule{modules[m].name, results[u].message, results[u].depsKnown,
                                    results[u].deps, ""};
        }
    }
    std::vector<LibModuleRecord> kept;
    for (size_t m = 0; m < modules.size(); m++) {
        if (failed[m]) broken.push_back(found[m]);
        else kept.push_back(modules[m]);
    }
    modules.swap(kept);
    return any;
}

bool CppCompiler::BuildModules(const std::string& jitFolder, std::vector<LibModuleRecord>& modules,
                               std::vector<BrokenModule>& broken, std::vector<LibDependency>& built,
                               bool isolate) {
    ToolchainRun tools;
    // The tool chain adds the flags every generated unit compiles with.
    if (!tools.Start(JITManager::I().GetPath(), mJitLib->IsBuildWithDebug(), {}))
        return false;
    std::vector<std::string> includeDirs = IncludeDirs(mJitLib);
    std::vector<std::string> generated{jitFolder, JITManager::I().GetPath()};
    while (true) {
        std::vector<std::string> srcs, exports;
        for (const LibModuleRecord& record : modules) {
            srcs.insert(srcs.end(), record.srcs.begin(), record.srcs.end());
            exports.push_back(record.exportEntry);
        }
        if (!BuildLoadModuleCode(jitFolder, srcs, exports)) return false;
        std::vector<std::vector<std::string>> units = Units(srcs);
        std::vector<UnitFailure> results;
        if (!tools.Compile(units, jitFolder + "/obj", includeDirs, OnceHeaders(mIncludes),
                           mIncludes, results))
            return false;
        for (UnitFailure& result : results) DropInside(result.deps, generated);
        size_t before = broken.size();
        if (!SetAsideBroken(units, results, modules, broken)) break;
        if (modules.empty() || !isolate) {
            SetCompileError(broken[before].message);
            return false;
        }
    }
    tools.ShowWarnings();
    return LinkInPlace(jitFolder, tools) &&
           tools.SourcesRead(generated, built);
}

bool CppCompiler::LinkInPlace(const std::string& jitFolder, ToolchainRun& tools) {
    std::string binFolder = jitFolder + "/bin";
    _mkdir(binFolder.c_str());
    std::string libFile = binFolder + "/" + mJitLib->LibFileName() + ".so";
    // Link under a temporary name and rename, so the library file is always whole.
    std::string tmpName = Format("%s.%d.tmp", libFile.c_str(), (int)getpid());
    if (!tools.Link(tmpName)) {
        unlink(tmpName.c_str());
        return false;
    }
    mBuiltBytes.clear();
    mBuiltChecksum.clear();
    if (!KeepWriteToOwner(tmpName) || !ReadFileBytes(tmpName, mBuiltBytes)) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, tmpName.c_str());
        unlink(tmpName.c_str());
        mBuiltBytes.clear();
        return false;
    }
    mBuiltChecksum = md5(mBuiltBytes);
    if (rename(tmpName.c_str(), libFile.c_str()) != 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, libFile.c_str());
        unlink(tmpName.c_str());
        return false;
    }
    mLibFileName = libFile;  // the next load takes what was just built, not a file named earlier
    mJustBuilt = true;
    return true;
}

// All sources as one whole: nothing is linked unless everything compiles.
bool CppCompiler::CompileAndLink(std::string strJitFolder, std::vector<std::string> srcs,
                                 std::vector<std::string> exports) {
    std::vector<LibModuleRecord> modules;
    for (size_t i = 0; i < exports.size(); i++)
        modules.push_back(LibModuleRecord{"", exports[i], i == 0 ? srcs : std::vector<std::string>{}});
    std::vector<BrokenModule> broken;
    std::vector<LibDependency> built;
    return BuildModules(strJitFolder, modules, broken, built, false);
}

// ImportError for a library in vemo's cache that its stamp does not vouch for, whose sources
// changed, or that another user could have written.
static bool NotVouched(const std::string& libFile) {
    PyErr_Format(PyExc_ImportError,
                 "vemo: %s is not current (not built whole by this vemo or by this user, or a "
                 "file it was built from changed); it is built again at the first call",
                 libFile.c_str());
    return false;
}

// The bytes of libFile when they may be loaded; a library in vemo's cache only with a stamp that
// vouches for it (whole, and built for this vemo). False, with OSError set when the file is missing
// or cannot be read, ImportError when its stamp does not vouch for it.
bool CppCompiler::ReadLoadable(const std::string& libFile, std::string& bytes,
                               std::string& checksum) {
    if (!exists(libFile)) {
        errno = ENOENT;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, libFile.c_str());
        return false;
    }
    bool cached = libFile == mJitLib->CacheLibFile();
    // Loading a file that another user could have written would run their code as this user.
    if (cached && !TrustedCacheFile(libFile)) return NotVouched(libFile);
    LibStamp stamp;
    // A cached library without a stamp of this vemo, or one of whose headers or other sources
    // changed since it was built, is not even read: every decoration of its folder tries the load
    // again until the first call rebuilds it.
    // The library this process has just built is loaded even when a file changed while it
    // compiled: the next process or decoration rebuilds it.
    if (cached && (!stamp.ReadFor(libFile, BuildFingerprint(JITManager::I().GetPath())) ||
                   (!mJustBuilt && !stamp.DependenciesCurrent())))
        return NotVouched(libFile);
    if (mJustBuilt && libFile == mLibFileName && !mBuiltChecksum.empty()) {
        bytes.swap(mBuiltBytes);  // what was linked, as it was read for the stamp
        checksum.swap(mBuiltChecksum);
        mBuiltBytes.clear();
        mBuiltChecksum.clear();
    } else if (ReadFileBytes(libFile, bytes)) {
        checksum = md5(bytes);
    } else {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, libFile.c_str());
        return false;
    }
    return !cached || stamp.Vouches(bytes, checksum) || NotVouched(libFile);
}

bool CppCompiler::BuiltChecksum(long long& size, std::string& checksum) const {
    if (!mJustBuilt || mBuiltChecksum.empty()) return false;
    size = (long long)mBuiltBytes.size();
    checksum = mBuiltChecksum;
    return true;
}

bool CppCompiler::IsLoadable(const std::string& libFile) {
    std::string bytes, checksum;
    bool loadable = ReadLoadable(libFile, bytes, checksum);
    PyErr_Clear();
    return loadable;
}

bool CppCompiler::LoadLib(const std::string& libFileName, JitHost* pHost) {
    if (mLibHandle != nullptr) {
        if (libFileName.empty() || libFileName == mLibFileName) return true;  // loaded already
        PyErr_Format(PyExc_RuntimeError, "vemo: %s is loaded; unload it before loading %s",
                     mLibFileName.c_str(), libFileName.c_str());
        return false;
    }
    if (!libFileName.empty()) mLibFileName = libFileName;
    std::string bytes, checksum;
    bool readable = ReadLoadable(mLibFileName, bytes, checksum);
    mJustBuilt = false;
    std::string().swap(mBuiltBytes);  // not kept past the load that was to take them
    mBuiltChecksum.clear();
    if (!readable) return false;
    // Loaded from a private copy: rewriting the library file never touches code mapped here.
    LoadCopy copy;
    if (!MakeLoadCopy(mLibFileName, bytes, copy)) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, mLibFileName.c_str());
        return false;
    }
    // Every symbol is resolved now: a missing one is an error here, not a crash at call time.
    mLibHandle = dlopen(copy.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    DropLoadCopyFile(copy);
    if (mLibHandle == nullptr) {
        if (copy.fd >= 0) close(copy.fd);
        PyErr_Format(PyExc_ImportError, "vemo: cannot load %s: %s", mLibFileName.c_str(), dlerror());
        return false;
    }
    mLoadFd = copy.fd;
    mLoadedChecksum = checksum;
    if (RunInitJitLib(pHost)) return true;
    // Nothing of a library whose registration failed stays: neither the file nor the stubs it
    // registered before it failed.
    mJitLib->UnloadLibs();
    return false;
}

bool CppCompiler::RunInitJitLib(JitHost* pHost) {
    typedef int (*InitJitLibFunc)(JitHost*, void*);
    InitJitLibFunc init = (InitJitLibFunc)dlsym(mLibHandle, "InitJitLib");
    if (init == nullptr) {
        PyErr_Format(PyExc_ImportError, "vemo: %s has no InitJitLib", mLibFileName.c_str());
        return false;
    }
    int rc = 0;
    try {
        rc = init(pHost, mJitLib);
    } catch (...) {
        std::string name = "vemo: InitJitLib of " + mLibFileName;
        RaiseCaughtException(name.c_str(), "", nullptr, kNoArgumentNames);
        return false;
    }
    if (rc != 0 && !PyErr_Occurred())
        PyErr_Format(PyExc_ImportError, "vemo: InitJitLib of %s failed (%d)", mLibFileName.c_str(), rc);
    return rc == 0 && !PyErr_Occurred();
}

int NativeCallScope::s_depth = 0;

// Libraries unloaded while native code was running, with the memory file each was loaded from
// (-1 for none); closed at the next unload with none running.
static std::vector<std::pair<void*, int>> s_retiredHandles;

void CppCompiler::UnloadLib() {
    if (mLibHandle == nullptr) return;
    mLoadedChecksum.clear();
    // A library kept mapped keeps its memory file too: its path must not name another copy.
    if (!mKeepMapped) s_retiredHandles.push_back({mLibHandle, mLoadFd});
    mLibHandle = nullptr;
    mLoadFd = -1;
    mKeepMapped = false;
    if (NativeCallScope::Active()) return;
    for (auto& retired : s_retiredHandles) {
        dlclose(retired.first);
        if (retired.second >= 0) close(retired.second);
    }
    s_retiredHandles.clear();
}
