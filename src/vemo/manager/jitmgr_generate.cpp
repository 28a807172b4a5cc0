// vemo.generate, vemo.generate_uid and vemo.register: the generated sources of a project for a build
// of the user's own, time-based identifiers, and libraries built outside the module.
#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <unordered_set>

#include "toolchain/buildsystem.h"
#include "codegen/compiler.h"
#include "library/jitlib.h"
#include "manager/jitmgr.h"
#include "utility.h"
#include "working_dir.h"

using Tavlo::Object;

#define OB(o) ((PyObject*)(o).ptr())

// The path of a str, bytes or os.PathLike argument. False, with TypeError naming the function and
// the parameter, for anything else.
static bool PathArgument(PyObject* value, const char* func, const char* param, std::string& path) {
    if (PathBytes(value, path)) return true;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s: %s must be a path (str or os.PathLike), got %s", func, param,
                 Py_TYPE(value)->tp_name);
    return false;
}

// Makes path absolute and normal: a relative path is taken from the calling module's folder. False,
// with an error set, on failure (RuntimeError when a relative path has no caller's folder).
static bool ResolvePath(std::string& path) {
    if (!IsAbsPath(path)) {
        std::string folder = GetCallerPyModuleFolder();
        if (folder.empty()) return false;
        path = folder + path;
    }
    Object text(PathText(path));
    Object abspath(g_pHost->Get(nullptr, "os.path.abspath"));
    if (text.ptr() == nullptr || abspath.ptr() == nullptr) return false;
    Object normal(PyObject_CallFunctionObjArgs(OB(abspath), OB(text), nullptr));
    return normal.ptr() != nullptr && PathBytes(OB(normal), path);
}

// The source entries of vemo.generate's first argument: a list or tuple of entries, or one text of
// entries separated by ';'. False, with an error set, for anything else.
static bool SourceEntries(PyObject* args, std::vector<std::string>& entries) {
    if (args == nullptr || PyTuple_GET_SIZE(args) == 0) return true;
    PyObject* srcs = PyTuple_GET_ITEM(args, 0);
    if (PyList_Check(srcs) || PyTuple_Check(srcs)) {
        Object items(PySequence_Tuple(srcs));  // a snapshot the conversions cannot change
        if (items.ptr() == nullptr) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(OB(items)); i++) {
            std::string entry;
            if (!PathArgument(PyTuple_GET_ITEM(OB(items), i), "vemo.generate", "each source", entry))
                return false;
            entries.push_back(entry);
        }
        return true;
    }
    std::string text;
    if (!PathArgument(srcs, "vemo.generate", "srcs", text)) return false;
    for (std::string piece : split(text, ';'))
        if (!trim(piece).empty()) entries.push_back(piece);
    return true;
}

// The folder of keyword "out", resolved from the caller's folder; empty when there is no "out" or it
// is None. False, with an error set, for another keyword.
static bool OutputFolder(PyObject* kwargs, std::string& folder) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (kwargs && PyDict_Next(kwargs, &pos, &key, &value)) {
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "out") == 0) {
            if (value != Py_None && !PathArgument(value, "vemo.generate", "out", folder)) return false;
            continue;
        }
        PyErr_Format(PyExc_TypeError, "vemo.generate: got an unexpected keyword argument %R", key);
        return false;
    }
    return folder.empty() || ResolvePath(folder);
}

// Makes the folder and its parents unless it exists. False, with OSError set, on failure.
static bool MakeFolders(const std::string& folder) {
    Object makedirs(g_pHost->Get(nullptr, "os.makedirs"));
    Object text(PathText(folder));
    if (makedirs.ptr() == nullptr || text.ptr() == nullptr) return false;
    Object args(PyTuple_Pack(1, OB(text)));
    Object keywords(Py_BuildValue("{s:O}", "exist_ok", Py_True));
    if (args.ptr() == nullptr || keywords.ptr() == nullptr) return false;
    Object done(PyObject_Call(OB(makedirs), OB(args), OB(keywords)));
    return done.ptr() != nullptr;
}

// The absolute paths of the files the entries name, in order. False, with an error set, on failure
// (FileNotFoundError naming a pattern that matches nothing).
static bool ExpandSources(const std::string& folder, std::vector<std::string>& entries,
                          std::vector<std::string>& files) {
    if (entries.empty()) return true;
    files = BuildSystem::I().ParseFolder(folder, entries);
    if (PyErr_Occurred()) return false;
    for (std::string& file : files) {
        if (!IsAbsPath(file)) file = folder + file;
        if (!ResolvePath(file)) return false;
    }
    return true;
}

// Whether the module object was loaded from moduleFile.
static bool LoadedFrom(PyObject* module, const std::string& moduleFile) {
    Object file(PyObject_GetAttrString(module, "__file__"));
    Object expected(PathText(moduleFile));
    Object samefile(g_pHost->Get(nullptr, "os.path.samefile"));
    Object same(file.ptr() && expected.ptr() && samefile.ptr()
                    ? PyObject_CallFunctionObjArgs(OB(samefile), OB(file), OB(expected), nullptr)
                    : nullptr);
    bool result = same.ptr() != nullptr && PyObject_IsTrue(OB(same)) == 1;
    PyErr_Clear();
    return result;
}

// Imports the file by its module name with its folder first on sys.path; sys.path is put back on
// every path. False, with the import's error (or ImportError when the name belongs to another
// file) set, on failure.
static bool ImportModuleFile(const std::string& moduleFile) {
    size_t sep = moduleFile.rfind('/');
    std::string folder = moduleFile.substr(0, sep), name = moduleFile.substr(sep + 1);
    if (name.rfind('.') != std::string::npos) name.erase(name.rfind('.'));
    Object sysPath(PySys_GetObject("path"), true);
    Object folderText(PathText(folder));
    if (folderText.ptr() == nullptr) return false;
    if (sysPath.ptr() == nullptr || !PyList_Check(OB(sysPath))) {
        PyErr_SetString(PyExc_RuntimeError, "vemo.generate: sys.path is not a list");
        return false;
    }
    if (PyList_Insert(OB(sysPath), 0, OB(folderText)) < 0) return false;
    Object module(PyImport_ImportModule(name.c_str()));
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Object removed(PyObject_CallMethod(OB(sysPath), "remove", "O", OB(folderText)));
    PyErr_Clear();  // the module took the folder off sys.path itself
    PyErr_Restore(type, value, traceback);
    if (module.ptr() == nullptr) return false;
    if (LoadedFrom(OB(module), moduleFile)) return true;
    PyErr_Format(PyExc_ImportError,
                 "vemo.generate: cannot import %s: the module name '%s' belongs to another file",
                 moduleFile.c_str(), name.c_str());
    return false;
}

// A new list of str for the paths, or null with an error set.
static PyObject* PathList(const std::vector<std::string>& paths) {
    PyObject* list = PyList_New((Py_ssize_t)paths.size());
    for (size_t i = 0; list && i < paths.size(); i++) {
        PyObject* text = PathText(paths[i]);
        if (text == nullptr) Py_CLEAR(list);
        else PyList_SET_ITEM(list, (Py_ssize_t)i, text);
    }
    return list;
}

PyObject* JITManager::Generate(PyObject* args, PyObject* kwargs) {
    std::string callerFolder = GetCallerPyModuleFolder(), outFolder;
    std::vector<std::string> entries, files;
    if (callerFolder.empty() || !SourceEntries(args, entries) || !OutputFolder(kwargs, outFolder) ||
        !ExpandSources(callerFolder, entries, files) ||
        (!outFolder.empty() && !MakeFolders(outFolder)))
        return nullptr;
    // Every file is imported first, so a library serving several of them is generated once, whole.
    // The files' own code runs in the caller's folder; generation, which may wait for another
    // build of a library, runs with the working directory given back.
    ScopedWorkingDir workingDir;
    if (!workingDir.Enter(callerFolder)) return nullptr;
    std::vector<JitLib*> libs;
    for (const std::string& file : files) {
        if (!ImportModuleFile(file)) return nullptr;
        JitLib* lib = GetOrCreateLib(true, file, "", nullptr);
        if (std::find(libs.begin(), libs.end(), lib) == libs.end()) libs.push_back(lib);
    }
    if (!workingDir.Leave()) return nullptr;
    std::vector<std::string> written;
    std::unordered_set<std::string> seen;
    for (JitLib* lib : libs) {
        std::vector<std::string> libFiles;
        if (!lib->GenAndBuild(libFiles, true, outFolder.empty() ? nullptr : outFolder.c_str()))
            return nullptr;
        for (std::string& file : libFiles)
            if (seen.insert(file).second) written.push_back(file);
    }
    return PathList(written);
}

PyObject* JITManager::Generate_UID(PyObject*, PyObject*) {
    uuid_t uid;
    uuid_generate_time_safe(uid);
    char text[37];
    uuid_unparse(uid, text);
    return PyUnicode_FromString(text);
}

// Sets OSError with the loader's message for a library that did not load.
static void SetLoadError(const std::string& path) {
    std::string reason = TakePendingErrorText();
    if (reason.empty()) reason = "cannot load " + path;
    if (reason.compare(0, 6, "vemo: ") == 0) reason.erase(0, 6);
    PyErr_Format(PyExc_OSError, "vemo.register: %s", reason.c_str());
}

// Loads path into the library in place of what it had loaded. False, with OSError set, when path
// does not load; the library's earlier file is then loaded again.
static bool LoadInstead(JitLib* lib, JitCompiler* compiler, const std::string& path) {
    std::string previous = compiler->LibFileName();
    bool wasLoaded = compiler->IsLoaded();
    lib->UnloadLibs();
    if (lib->LoadLib(path) && compiler->IsLoaded()) return true;
    SetLoadError(path);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    lib->UnloadLibs();  // a file without a working InitJitLib may have been mapped all the same
    if (wasLoaded) lib->LoadLib(previous);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return false;
}

PyObject* JITManager::Register(PyObject* args, PyObject*) {
    if (args == nullptr || PyTuple_GET_SIZE(args) == 0) {
        PyErr_SetString(PyExc_TypeError, "vemo.register: missing the path of a built library");
        return nullptr;
    }
    std::string path;
    if (!PathArgument(PyTuple_GET_ITEM(args, 0), "vemo.register", "path", path) ||
        !ResolvePath(path))
        return nullptr;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        int code = errno;  // read before PathText, which the arguments may evaluate first
        Object error(Py_BuildValue("(isN)", code, "vemo.register: no library file", PathText(path)));
        if (error.ptr() != nullptr) PyErr_SetObject(PyExc_OSError, OB(error));
        return nullptr;
    }
    JitLib* lib = GetOrCreateLib(false, path, "", nullptr);
    lib->SetHaveCppFunc(true, path);
    JitCompiler* compiler = lib->Compiler(cpp);
    // The registered code replaces whatever the folder's library had loaded, so the functions the
    // process declared call it from now on; registering the loaded file again loads nothing.
    if ((!compiler->IsLoaded() || compiler->LibFileName() != path) &&
        !LoadInstead(lib, compiler, path))
        return nullptr;
    return Py_BuildValue("(LL)", (long long)(intptr_t)g_pHost, (long long)(intptr_t)lib);
}
