// CppCompiler build and load: compile and link with the interpreter's tool chain, then load the
// library from a private copy and run its InitJitLib.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "codegen/cppcompiler.h"
#include "file_io.h"
#include "toolchain/toolchain.h"
#include "library/jitlib.h"
#include "manager/jitmgr.h"
#include "library/lib_stamp.h"
#include "md5.h"
#include "module/boundary.h"
#include "utility.h"

using Tavlo::Object;

CppCompiler::~CppCompiler() { UnloadLib(); }

// The include folders: the shared headers, the library's folder, then the decorator's folders.
static Object IncludeDirs(JitLib* lib) {
    std::vector<std::string> dirs{JITManager::I().GetPath(), lib->Path()};
    for (std::string folder : lib->IncludeDirs()) {
        MakeOSPath(folder);
        dirs.push_back(IsAbsPath(folder) ? folder : lib->Path() + "/" + folder);
    }
    return Object(dirs);
}

// The translation units of a build: a module's code file and its stub file make one unit, which
// the init file joins for the first module (one compile less; it changes only with the module
// list); every other source is a unit of its own. Sorted, so the same sources link the same way.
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
    for (auto& unit : units)
        if (!initFile.empty() && EndsWith(unit.back(), ".stub.cpp")) {
            unit.push_back(initFile);
            initFile.clear();
        }
    if (!initFile.empty()) units.push_back({initFile});
    return units;
}

bool CppCompiler::CompileAndLink(std::string strJitFolder, std::vector<std::string> srcs,
                                 std::vector<std::string> exports) {
    if (!BuildLoadModuleCode(strJitFolder, srcs, exports)) return false;
    std::string binFolder = strJitFolder + "/bin";
    _mkdir(binFolder.c_str());
    std::string libFile = binFolder + "/" + mJitLib->LibFileName() + ".so";
    // Link under a temporary name and rename, so the library file is always whole.
    std::string tmpName = Format("%s.%d.tmp", libFile.c_str(), (int)getpid());
    // A function reaching its end without returning a value is a compile error.
    Object extraArgs(std::vector<std::string>{"-Werror=return-type"});
    if (!BuildSharedLibrary((PyObject*)Object(Units(srcs)).ptr(), strJitFolder + "/obj",
                            (PyObject*)IncludeDirs(mJitLib).ptr(), JITManager::I().GetPath(),
                            mJitLib->IsBuildWithDebug(), (PyObject*)extraArgs.ptr(), tmpName)) {
        unlink(tmpName.c_str());
        return false;
    }
    if (rename(tmpName.c_str(), libFile.c_str()) != 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, libFile.c_str());
        unlink(tmpName.c_str());
        return false;
    }
    mLibFileName = libFile;  // the next load takes what was just built, not a file named earlier
    return true;
}

// Writes the library's bytes to a fresh name beside it. Loading every build from its own file means
// dlopen never hands back an earlier build that could not be unloaded, and rewriting the library
// file never touches code that is mapped into this process.
static std::string PrivateCopy(const std::string& libFile, const std::string& bytes) {
    static int counter = 0;  // used under the interpreter lock
    std::string copy = Format("%s.%d.%d.load", libFile.c_str(), (int)getpid(), counter++);
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    if (!out) return "";
    out.write(bytes.data(), (std::streamsize)bytes.size());
    out.close();
    if (!out) {
        unlink(copy.c_str());
        return "";
    }
    return copy;
}

// ImportError for a library in vemo's cache that its stamp does not vouch for.
static bool NotVouched(const std::string& libFile) {
    PyErr_Format(PyExc_ImportError,
                 "vemo: %s was not built whole by this vemo; it is built again at the first call",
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
    LibStamp stamp;
    // A cached library without a stamp of this vemo is not even read: every decoration of its
    // folder tries the load again until the first call rebuilds it.
    if (cached && !stamp.ReadFor(libFile, BuildFingerprint(JITManager::I().GetPath())))
        return NotVouched(libFile);
    if (!ReadFileBytes(libFile, bytes)) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, libFile.c_str());
        return false;
    }
    checksum = md5(bytes);
    return !cached || stamp.Vouches(bytes, checksum) || NotVouched(libFile);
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
    if (!ReadLoadable(mLibFileName, bytes, checksum)) return false;
    std::string copy = PrivateCopy(mLibFileName, bytes);
    if (copy.empty()) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, mLibFileName.c_str());
        return false;
    }
    // Every symbol is resolved now: a missing one is an error here, not a crash at call time.
    mLibHandle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    unlink(copy.c_str());
    if (mLibHandle == nullptr) {
        PyErr_Format(PyExc_ImportError, "vemo: cannot load %s: %s", mLibFileName.c_str(), dlerror());
        return false;
    }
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

// Libraries unloaded while native code was running; closed at the next unload with none running.
static std::vector<void*> s_retiredHandles;

void CppCompiler::UnloadLib() {
    if (mLibHandle == nullptr) return;
    mLoadedChecksum.clear();
    if (!mKeepMapped) s_retiredHandles.push_back(mLibHandle);
    mLibHandle = nullptr;
    mKeepMapped = false;
    if (NativeCallScope::Active()) return;
    for (void* handle : s_retiredHandles) dlclose(handle);
    s_retiredHandles.clear();
}
