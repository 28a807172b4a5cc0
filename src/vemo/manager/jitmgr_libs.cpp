// JITManager's library table: one library per folder of decorated Python files, and vemo.Init.
#include <cerrno>

#include "library/jitlib.h"
#include "manager/jitmgr.h"
#include "utility.h"

// Splits a path at its last "/" (else its last backslash) into folder and file name.
static void SplitFolder(const std::string& file, std::string& folder, std::string& name) {
    size_t sep = file.rfind('/');
    if (sep == std::string::npos) sep = file.rfind('\\');
    folder = sep == std::string::npos ? "" : file.substr(0, sep);
    name = sep == std::string::npos ? file : file.substr(sep + 1);
}

JitLib* JITManager::GetOrCreateLib(bool addModule, std::string callerPyFile,
                                   std::string strLibName, int* pModuleIndex) {
    std::string path, moduleName;
    SplitFolder(callerPyFile, path, moduleName);
    size_t dot = moduleName.rfind('.');
    if (dot != std::string::npos) moduleName.erase(dot);
    if (strLibName.empty()) {
        std::string parent, last;
        SplitFolder(path, parent, last);
        strLibName = path.find_first_of("/\\") == std::string::npos ? "" : last;
    } else if (strLibName == "self") {
        strLibName = moduleName;
    }
    JitLib*& lib = mJitlibs[path];
    if (lib == nullptr) lib = new JitLib(path, strLibName);
    if (addModule) {
        int index = lib->DeclareModule(moduleName);
        if (pModuleIndex) *pModuleIndex = index;
    }
    return lib;
}

JitLib* JITManager::SearchLibBySharedLibName(std::string name) {
    for (auto& kv : mJitlibs)
        if (kv.second->LibFileName() == name) return kv.second;
    return nullptr;
}

// Reads the text of kwargs[key] into text when it is given and not None (an absent key is absent,
// not "None"). False, with the error set, when its text cannot be read.
static bool ReadText(PyObject* kwargs, const char* key, std::string& text) {
    PyObject* value = PyDict_GetItemString(kwargs, key);  // borrowed
    return value == nullptr || value == Py_None || ConvertFromObject(value, text);
}

bool CheckLibName(const std::string& name, const char* caller) {
    if (name.find_first_of(std::string("/\\\0", 3)) == std::string::npos &&
        name.find("..") == std::string::npos)
        return true;
    PyErr_Format(PyExc_ValueError,
                 "%s: libname must be a plain file name without '/', '\\' or '..', got '%s'",
                 caller, name.c_str());
    return false;
}

// Loads the library file that vemo.Init names into lib in place of any it has loaded, attaching the
// C++ compiler, which loads shared libraries, when lib has none yet. False, with OSError naming
// the file, when it is missing or cannot be loaded.
static bool LoadNamedLib(JitLib* lib, std::string& libFile) {
    if (!exists(libFile)) {
        errno = ENOENT;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, libFile.c_str());
        return false;
    }
    if (lib->Compiler(cpp) == nullptr) lib->SetHaveCppFunc(true, libFile);
    lib->UnloadLibs();  // the file named here replaces one loaded before, such as the folder's own
    if (lib->LoadLib(libFile)) return true;
    std::string reason = TakePendingErrorText();
    PyErr_Format(PyExc_OSError, "vemo.Init: cannot load the library file %s: %s", libFile.c_str(),
                 reason.c_str());
    return false;
}

bool JITManager::Init(PyObject*, PyObject* kwargs) {
    std::string moduleFile;
    if (!GetCallerPyModuleFile(moduleFile)) return false;
    if (kwargs == nullptr) return true;
    std::string libPath, libName;
    if (!ReadText(kwargs, "libpath", libPath) || !ReadText(kwargs, "libname", libName)) return false;
    int moduleIndex = 0;
    if (!libName.empty()) {
        if (!CheckLibName(libName, "vemo.Init")) return false;
        if (libPath.find(':') == std::string::npos && (libPath.empty() || libPath[0] != '/')) {
            size_t sep = moduleFile.rfind('/');
            if (sep != std::string::npos)
                libPath = moduleFile.substr(0, sep + 1) + libPath;
        }
        if (!libPath.empty() && libPath.back() == '/') libPath.pop_back();
        std::string libFile = libPath + "/" + libName + ".so";
        JitLib* lib = GetOrCreateLib(true, moduleFile, libName, &moduleIndex);
        return LoadNamedLib(lib, libFile);
    }
    JitLib* lib = GetOrCreateLib(true, moduleFile, "", &moduleIndex);
    lib->LoadLib("");
    // The folder's own library file is optional: without it the library builds at the first call.
    PyErr_Clear();
    return true;
}
