// Module entry: PyInit_vemo and the table of module functions.
#include <Python.h>
#include <dlfcn.h>

#include <new>
#include <string>

#include "helper_package.h"
#include "host/native_jit_host.h"
#include "manager/jitmgr.h"
#include "module/vemo_impl.h"

PyMODINIT_FUNC PyInit_vemo(void);

// Runs a module function; a Tavlo::Error thrown by the wrapper inside it becomes the Python error
// it stands for instead of leaving the module.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
static PyObject* Guarded(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
        return F(self, args, kwargs);
    } catch (Tavlo::Error& e) {
        RaiseNativeError(e, "vemo", nullptr, {});
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

#define VEMO_ENTRY(name, func, doc) \
    { name, (PyCFunction)(void (*)(void))Guarded<func>, METH_VARARGS | METH_KEYWORDS, doc }

static PyMethodDef RootMethods[] = {
    VEMO_ENTRY("main", Vemo_main, "Syntax vemo.main(*args,**kwargs)"),
    VEMO_ENTRY("register", Vemo_register, "Syntax vemo.register(*args,**kwargs)"),
    VEMO_ENTRY("Init", Vemo_Init, "Syntax vemo.Init(*args,**kwargs)"),
    VEMO_ENTRY("EnableDebug", Vemo_EnableDebug, "Syntax wrapper = vemo.EnableDebug(*args,**kwargs)"),
    VEMO_ENTRY("func", Vemo_Function, "Syntax: wrapper = vemo.func(*args,**kwargs)"),
    VEMO_ENTRY("object", Vemo_Class, "Syntax: wrapper = vemo.object(*args,**kwargs)"),
    VEMO_ENTRY("generate", Vemo_Generate, "Syntax:vemo.generate(*args,**kwargs)"),
    VEMO_ENTRY("build", Vemo_Build, "Syntax:vemo.build(*args,**kwargs)"),
    VEMO_ENTRY("expand", Vemo_Expand, "Syntax:vemo.expand(srcs)"),
    VEMO_ENTRY("generate_uid", Vemo_Generate_UID, "Syntax:vemo.generate_uid(*args,**kwargs)"),
    VEMO_ENTRY("Pack", Vemo_Pack, "Syntax:vemo.Pack(*args,**kwargs)"),
    VEMO_ENTRY("Unpack", Vemo_Unpack, "Syntax:vemo.Unpack(*args,**kwargs)"),
    {nullptr, nullptr, 0, nullptr}};

static struct PyModuleDef VemoPackageTypeModule = {
    PyModuleDef_HEAD_INIT, "vemo", "vemo Objects", -1, RootMethods,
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

PyMODINIT_FUNC PyInit_vemo(void) {
    JITManager& manager = JITManager::I();
    std::string folder = ModuleFolder();
    manager.SetPath(folder + "/tavlo");  // where generated code finds its headers
    HelperPackage::I().SetFolder(folder);
    PyObject* module = PyModule_Create2(&VemoPackageTypeModule, 1013);
    if (module == nullptr) return nullptr;
    manager.SetThisModule(module);
    PyObject* g = PyDict_New();
    if (g == nullptr || PyModule_AddObject(module, "g", g) < 0) {
        Py_XDECREF(g);
        Py_DECREF(module);
        manager.SetThisModule(nullptr);
        return nullptr;
    }
    return module;
}
