// The package _vemo, taken from the folder of the extension module whatever else sys.path holds.
#include "helper_package.h"

#include <sys/stat.h>

#include <cstdlib>

static const char* kPackage = "_vemo";

void HelperPackage::SetFolder(const std::string& folder) {
    char* real = realpath(folder.c_str(), nullptr);
    m_folder = real ? real : folder;
    free(real);
}

// Whether the module's __file__ is the file at path. Leaves no error set.
static bool IsFileOf(PyObject* module, const std::string& path) {
    PyObject* file = PyObject_GetAttrString(module, "__file__");
    const char* text = file && PyUnicode_Check(file) ? PyUnicode_AsUTF8(file) : nullptr;
    struct stat a, b;
    bool same = text != nullptr && stat(text, &a) == 0 && stat(path.c_str(), &b) == 0 &&
                a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    Py_XDECREF(file);
    PyErr_Clear();
    return same;
}

// Imports the package from its __init__.py at init, under its own name, as the import statement
// would from a folder on sys.path. A new reference, or null with an error set and sys.modules
// without the package. It uses the import system's own modules, loaded in every process, rather
// than importlib.util, whose imports (contextlib, collections, functools) cost ~10 ms.
static PyObject* LoadPackage(const std::string& init) {
    PyObject* external = PyImport_ImportModule("_frozen_importlib_external");
    PyObject* bootstrap = external ? PyImport_ImportModule("_frozen_importlib") : nullptr;
    PyObject* spec = bootstrap ? PyObject_CallMethod(external, "spec_from_file_location", "ss",
                                                     kPackage, init.c_str())
                               : nullptr;
    PyObject* package = spec ? PyObject_CallMethod(bootstrap, "module_from_spec", "O", spec)
                             : nullptr;
    PyObject* loader = package ? PyObject_GetAttrString(spec, "loader") : nullptr;
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    bool added = loader != nullptr && PyDict_SetItemString(modules, kPackage, package) == 0;
    PyObject* done = added ? PyObject_CallMethod(loader, "exec_module", "O", package) : nullptr;
    if (done == nullptr && added) {  // a package that failed to run is not left imported
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (PyDict_DelItemString(modules, kPackage) < 0) PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    Py_XDECREF(done);
    Py_XDECREF(loader);
    Py_XDECREF(spec);
    Py_XDECREF(bootstrap);
    Py_XDECREF(external);
    if (done == nullptr) Py_CLEAR(package);
    return package;
}

// The package: borrowed (kept in m_package), or null with ImportError set when it cannot be
// imported or another package of its name is imported already.
PyObject* HelperPackage::Package() {
    if (m_package != nullptr) return m_package;
    if (m_folder.empty()) {
        PyErr_SetString(PyExc_ImportError, "vemo: the folder of its helper package is not known");
        return nullptr;
    }
    std::string init = m_folder + "/" + kPackage + "/__init__.py";
    PyObject* imported = PyDict_GetItemString(PyImport_GetModuleDict(), kPackage);  // borrowed
    if (imported == nullptr) {
        m_package = LoadPackage(init);
    } else if (IsFileOf(imported, init)) {
        Py_INCREF(imported);
        m_package = imported;
    } else {
        PyErr_Format(PyExc_ImportError,
                     "vemo: another package named %s is imported (%R); vemo needs its own, "
                     "in %s/%s",
                     kPackage, imported, m_folder.c_str(), kPackage);
    }
    return m_package;
}

PyObject* HelperPackage::Function(const char* moduleName, PyObject*& module, const char* name) {
    if (module == nullptr) {
        if (Package() == nullptr) return nullptr;
        std::string full = std::string(kPackage) + "." + moduleName;
        module = PyImport_ImportModule(full.c_str());  // kept for the life of the process
        if (module == nullptr) return nullptr;
    }
    PyObject* func = PyDict_GetItemString(PyModule_GetDict(module), name);  // borrowed
    if (func == nullptr)
        PyErr_Format(PyExc_SystemError, "vemo: helper %s.%s.%s is missing", kPackage, moduleName,
                     name);
    return func;
}
