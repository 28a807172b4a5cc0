// Decorators called from interactive cells: their library lives under vemo's cache.
#include "library/cell_library.h"

#include <Python.h>
#include <frameobject.h>

#include <map>

#include "helper_package.h"
#include "library/jitlib.h"
#include "utility.h"

static PyObject* s_cells = nullptr;  // _vemo.cells, imported on first need
static std::map<std::string, std::string> s_workFolders;  // cell module file to working folder

// The cell module file for the calling frame's code; empty when the caller is no cell. False with
// an error set when the helper failed.
static bool CellModuleFile(std::string& file) {
    file.clear();
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (frame == nullptr) return true;
    PyCodeObject* code = PyFrame_GetCode(frame);
    PyObject* codeFile = PyObject_GetAttrString((PyObject*)code, "co_filename");
    Py_DECREF(code);
    if (codeFile == nullptr) return false;
    PyObject* find = HelperPackage::I().Function("cells", s_cells, "cell_module_file");
    PyObject* found = find ? PyObject_CallFunctionObjArgs(find, codeFile, nullptr) : nullptr;
    Py_DECREF(codeFile);
    std::string cwd;
    bool ok = found != nullptr;
    if (ok && found != Py_None)
        ok = PyTuple_Check(found) && PyTuple_GET_SIZE(found) == 2 &&
             ConvertFromObject(PyTuple_GET_ITEM(found, 0), file) &&
             ConvertFromObject(PyTuple_GET_ITEM(found, 1), cwd);
    Py_XDECREF(found);
    if (ok && !file.empty()) s_workFolders[file] = cwd;
    return ok;
}

bool GetCallerDecoratedFile(std::string& file) {
    PyObject* globals = PyEval_GetGlobals();  // borrowed
    PyObject* pyFile = globals ? PyDict_GetItemString(globals, "__file__") : nullptr;
    if (pyFile == nullptr || pyFile == Py_None) {
        if (!CellModuleFile(file)) return false;
        if (!file.empty()) return true;
    }
    return GetCallerPyModuleFile(file);
}

void AddCellIncludeDir(const std::string& file, JitLib* lib) {
    auto it = s_workFolders.find(file);
    if (it == s_workFolders.end()) return;
    for (const std::string& folder : lib->IncludeDirs())
        if (folder == it->second) return;
    lib->AddIncludeDir(it->second);
}
