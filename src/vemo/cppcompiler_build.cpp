// CppCompiler build and load: compile and link through the interpreter's compiler objects, then
// load the library from a private copy and run its InitJitLib.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "cppcompiler.h"
#include "distutils_bridge.h"
#include "jitlib.h"
#include "jitmgr.h"
#include "libstamp.h"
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

// compiler.<method>(positional, **keywords): the result, or an empty Object with the error set.
static Object CallMethod(Object& compiler, const char* method, const Object& positional,
                         std::map<std::string, Object> keywords) {
    Object func(PyObject_GetAttrString((PyObject*)compiler.ref(), method));
    Object args(PyTuple_Pack(1, (PyObject*)positional.ref()));
    Object kwargs(keywords);
    if (func.ref() == nullptr || args.ref() == nullptr || kwargs.ref() == nullptr) return Object();
    return Object(PyObject_Call((PyObject*)func.ref(), (PyObject*)args.ref(), (PyObject*)kwargs.ref()));
}

// The flags that make a function reaching its end without returning a value a compile error.
static Object ReturnTypeErrorFlags(Object& compiler) {
    Object type(PyObject_GetAttrString((PyObject*)compiler.ref(), "compiler_type"));
    PyErr_Clear();  // a compiler object without a type is taken for a Unix one
    bool msvc = type.ref() != nullptr && ConvertFromObject((PyObject*)type.ref()) == "msvc";
    return Object(std::vector<std::string>{msvc ? "/we4716" : "-Werror=return-type"});
}

bool CppCompiler::CompileAndLink(std::string strJitFolder, std::vector<std::string> srcs,
                                 std::vector<std::string> exports) {
    if (!BuildLoadModuleCode(strJitFolder, srcs, exports)) {
        PyErr_Format(PyExc_OSError, "vemo: cannot write %s/src/%s.init.cpp", strJitFolder.c_str(),
                     mJitLib->LibFileName().c_str());
        return false;
    }
    std::string binFolder = strJitFolder + "/bin";
    _mkdir(binFolder.c_str());
    Object compiler(NewCustomizedCompiler());
    if (compiler.ref() == nullptr) return false;
    Object debug(mJitLib->IsBuildWithDebug() ? 1 : 0);
    Object compileKeys(std::map<std::string, Object>{
        {"output_dir", Object(strJitFolder + "/obj")},
        {"include_dirs", IncludeDirs(mJitLib)},
        {"macros", Object(std::vector<std::string>{})},
        {"debug", debug},
        {"extra_postargs", ReturnTypeErrorFlags(compiler)}});
    Object objects(CompileSources((PyObject*)compiler.ref(), (PyObject*)Object(srcs).ref(),
                                  (PyObject*)compileKeys.ref()));
    if (objects.ref() == nullptr) return false;
    Object fileName = CallMethod(compiler, "shared_object_filename", Object(mJitLib->LibFileName()),
                                 {{"output_dir", Object(binFolder)}});
    if (fileName.ref() == nullptr) return false;
    std::string libFile = (std::string)fileName;
    // Link under a temporary name and rename, so the library file is always whole.
    std::string tmpName = Format("%s.%d.tmp", libFile.c_str(), (int)getpid());
    Object linked = CallMethod(compiler, "link_shared_object", objects,
                               {{"output_filename", Object(tmpName)},
                                {"debug", debug},
                                {"output_dir", Object(binFolder)},
                                {"target_lang", Object("c++")},
                                {"export_symbols", Object(std::vector<std::string>{"InitJitLib"})}});
    if (linked.ref() == nullptr) {
        unlink(tmpName.c_str());
        return false;
    }
    if (rename(tmpName.c_str(), libFile.c_str()) != 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, libFile.c_str());
        unlink(tmpName.c_str());
        return false;
    }
    ShowToolWarnings((PyObject*)compiler.ref());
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

// The bytes of libFile when they may be loaded; a library in vemo's cache only with a stamp that
// vouches for it (whole, and built for this vemo). False, with no error set, for a file that
// counts as missing; false with OSError set when it cannot be read.
bool CppCompiler::ReadLoadable(const std::string& libFile, std::string& bytes,
                               std::string& checksum) {
    if (!exists(libFile)) return false;
    if (!ReadFileBytes(libFile, bytes)) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, libFile.c_str());
        return false;
    }
    bool vouched = StampVouches(libFile, bytes, BuildFingerprint(JITManager::I().GetPath()),
                                checksum);
    return vouched || libFile != mJitLib->CacheLibFile();
}

bool CppCompiler::IsLoadable(const std::string& libFile) {
    std::string bytes, checksum;
    bool loadable = ReadLoadable(libFile, bytes, checksum);
    PyErr_Clear();
    return loadable;
}

bool CppCompiler::LoadLib(const std::string& libFileName, JitHost* pHost) {
    if (!libFileName.empty()) mLibFileName = libFileName;
    if (mLibHandle != nullptr) return false;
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
    typedef int (*InitJitLibFunc)(JitHost*, void*);
    InitJitLibFunc init = (InitJitLibFunc)dlsym(mLibHandle, "InitJitLib");
    if (init == nullptr) {
        PyErr_Format(PyExc_ImportError, "vemo: %s has no InitJitLib", mLibFileName.c_str());
        return false;
    }
    try {
        init(pHost, mJitLib);
    } catch (...) {
        PyErr_Format(PyExc_ImportError, "vemo: InitJitLib of %s threw an exception",
                     mLibFileName.c_str());
        return false;
    }
    return true;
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
