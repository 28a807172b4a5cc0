// JitFuncInfo: language, configuration, include and implementation files, the file-time spec.
#include "describe/jitfuncinfo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "codegen/cpp_names.h"
#include "functions/arg_binder.h"
#include "library/jitlib.h"
#include "utility.h"

// Keeps one function's name, language and settings, and works out which files it depends on.
// SetName and SetLang also report to the library, so the library and module index must be in place
// before they are called. The "impl" setting passes through ImplPaths, which both CheckImplPaths
// and GetExternImplFileName read. BuildRelativeFileSpec joins the include files and those sources
// into one text that changes when a file's time or size does.
JitFuncInfo::JitFuncInfo()
    : implKey("impl"),
      mJitLib(nullptr),
      m_moduleIndex(0),
      m_lang(undefine),
      m_entry(nullptr),
      m_binder(new ArgBinder()) {}

JitFuncInfo::~JitFuncInfo() {
    delete m_binder;
}

void JitFuncInfo::SetName(std::string& name) {
    m_name = name;
    if (mJitLib) m_entry = mJitLib->AddBlock(m_moduleIndex, name, this, JitBlockType::Func);
}

LangType JitFuncInfo::SetLang(std::string& strType) {
    std::string empty;
    if (strType == "cpp") {
        m_lang = cpp;
        if (mJitLib) mJitLib->SetHaveCppFunc(true, empty);
    } else if (strType == "cs") {
        m_lang = cs;
        if (mJitLib) mJitLib->SetHaveCsFunc(true);
    } else if (strType == "java") {
        m_lang = java;
        if (mJitLib) mJitLib->SetHaveJavaFunc(true);
    } else {
        m_lang = undefine;
    }
    return m_lang;
}

void JitFuncInfo::AddCfg(std::string key, Tavlo::Object Val) { m_cfg.emplace(key, Val); }

bool JitFuncInfo::IsExternImpl() { return m_cfg.find(implKey) != m_cfg.end(); }

std::vector<std::string> JitFuncInfo::GetIncludesFileName() {
    std::vector<std::string> names;
    // Taken by reference, so the completed path is stored back in mIncludeFiles. With the library
    // at /p, "inc\a.h" becomes "/p/inc/a.h", and the next call finds the leading slash and leaves
    // it alone.
    for (std::string& entry : mIncludeFiles) {
        if (entry.empty() || IsSystemInclude(entry)) continue;
        if (entry[0] != '/') {
            ReplaceAll(entry, "\\", "/");
            entry = (mJitLib ? mJitLib->Path() : std::string()) + "/" + entry;
        }
        names.push_back(entry);
    }
    return names;
}

// Whether a file name is one the compiler objects build: C or C++ sources, not headers.
static bool IsSourceFile(const std::string& name) {
    static const char* kEndings[] = {".c", ".cc", ".cpp", ".cxx", ".c++", ".C"};
    for (const char* ending : kEndings) {
        size_t n = strlen(ending);
        // The size must exceed the ending, so a file named just ".cpp" does not count. Case
        // matters: "a.C" is a source, "a.CPP" is not.
        if (name.size() > n && name.compare(name.size() - n, n, ending) == 0) return true;
    }
    return false;
}

// The elements of the "impl" list as paths; relative names are under the library's folder.
std::vector<std::string> JitFuncInfo::ImplPaths() {
    std::vector<std::string> paths;
    auto it = m_cfg.find(implKey);
    if (it == m_cfg.end()) return paths;
    PyObject* value = (PyObject*)it->second.ptr();
    // Another kind of value gives no paths, although IsExternImpl still answers true because it
    // looks only for the key.
    if (value == nullptr || (!PyList_Check(value) && !PyTuple_Check(value))) return paths;
    long long count = it->second.GetCount();
    for (long long i = 0; i < count; i++) {
        std::string element = Tavlo::Object(it->second[(int)i]).Repr();  // a non-text is its repr
        if (element.empty()) continue;
        MakeOSPath(element);
        if (!IsAbsPath(element)) element = (mJitLib ? mJitLib->Path() : std::string()) + "/" + element;
        paths.push_back(element);
    }
    return paths;
}

bool JitFuncInfo::CheckImplPaths() {
    for (const std::string& path : ImplPaths()) {
        if (exists(path)) continue;
        // The exception is built from errno, so it is set here to make the error say that the file
        // does not exist.
        errno = ENOENT;
        PyErr_SetFromErrnoWithFilename(PyExc_FileNotFoundError, path.c_str());
        return false;
    }
    return true;
}

// The sources of the "impl" list: each element names a folder (its sources directly inside it, in
// listing order) or one source file.
std::vector<std::string> JitFuncInfo::GetExternImplFileName() {
    std::vector<std::string> files;
    for (std::string element : ImplPaths()) {
        std::vector<std::string> subfolders, names;
        if (!dir(element, subfolders, names)) {
            // A missing path or a file of another kind is dropped without an error; CheckImplPaths
            // is what reports missing ones.
            if (exists(element) && IsSourceFile(element)) files.push_back(element);
            continue;
        }
        while (element.size() > 1 && element.back() == '/') element.pop_back();
        for (std::string& name : names)
            if (IsSourceFile(name)) files.push_back(element + "/" + name);
    }
    return files;
}

std::string JitFuncInfo::MakeFileChangeTimeSpec(std::string filename) {
    struct stat st;
    // A missing file adds nothing, so the spec changes once it appears. A file /p/a.h of 4096
    // bytes, changed at 255 seconds and 16 nanoseconds, gives "/p/a.h:ff.10:1000".
    if (stat(filename.c_str(), &st) != 0) return "";
    // Nanoseconds and size beside the seconds: an edit within the second of a build still shows.
    return Format("%s:%lx.%lx:%lx\n", filename.c_str(), (unsigned long)st.st_mtim.tv_sec,
                  (unsigned long)st.st_mtim.tv_nsec, (unsigned long)st.st_size);
}

void JitFuncInfo::BuildRelativeFileSpec(std::string& spec) {
    for (std::string& name : GetIncludesFileName()) spec += MakeFileChangeTimeSpec(name);
    for (std::string& name : GetExternImplFileName()) spec += MakeFileChangeTimeSpec(name);
}

void JitFuncInfo::CopySettingsTo(JitFuncInfo& other) {
    // The name, m_entry and m_binder are not copied: the binder is deleted by its own object, and
    // sharing it would delete it twice. The other object needs its own SetName call to be
    // registered.
    other.mJitLib = mJitLib;
    other.m_moduleIndex = m_moduleIndex;
    other.m_lang = m_lang;
    other.m_cfg = m_cfg;
    other.mIncludeFiles = mIncludeFiles;
    other.m_className = m_className;
    other.m_noGil = m_noGil;
}
