// Module entry: PyInit_vemo creates the module with its table of functions.
#include <Python.h>
#include <dlfcn.h>

#include <string>

#include "classes/jitclassproxy.h"
#include "helper_package.h"
#include "manager/jitmgr.h"
#include "module/boundary.h"
#include "module/vemo_impl.h"

PyMODINIT_FUNC PyInit_vemo(void);

static struct PyModuleDef VemoPackageTypeModule = {
    PyModuleDef_HEAD_INIT, "vemo", "vemo Objects", -1, VemoMethods,
    nullptr, nullptr, nullptr, nullptr};

// The folder of this module's file, with a trailing "/".
static std::string ModuleFolder() {
    Dl_info info;
    std::string file;
    if (dladdr((void*)&PyInit_vemo, &info) != 0 && info.dli_fname != nullptr) file = info.dli_fname;
    size_t pos = file.rfind('/');
    if (pos != std::string::npos) file.erase(pos + 1);
    return file;
}

// Adds value (a new reference, or null with an error set) to module as name; false with an error
// set when it could not.
static bool AddObject(PyObject* module, const char* name, PyObject* value) {
    if (value != nullptr && PyModule_AddObject(module, name, value) == 0) return true;
    Py_XDECREF(value);
    return false;
}

// A new reference to the module, or null with an error set.
static PyObject* CreateModule() {
    JITManager& manager = JITManager::I();
    std::string folder = ModuleFolder();
    manager.SetPath(folder + "/tavlo");  // where generated code finds its headers
    HelperPackage::I().SetFolder(folder);
    PyObject* module = PyModule_Create2(&VemoPackageTypeModule, 1013);
    if (module == nullptr) return nullptr;
    manager.SetThisModule(module);
    if (!AddObject(module, "g", PyDict_New()) ||
        !AddObject(module, "_restore_instance", NewRestorer())) {
        Py_DECREF(module);
        manager.SetThisModule(nullptr);
        return nullptr;
    }
    return module;
}

PyMODINIT_FUNC PyInit_vemo(void) { return Boundary(nullptr, CreateModule); }
