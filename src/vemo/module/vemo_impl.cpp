// The module functions of vemo and their table: each is a thin entry point that hands its arguments
// on.
#include "module/vemo_impl.h"

#include <cstdio>

#include "helper_package.h"
#include "classes/jitclassproxy.h"
#include "manager/jitmgr.h"
#include "module/boundary.h"
#include "pack/PackEngine.h"

#include "toolchain/buildsystem.h"
#include "utility.h"

PyObject* Vemo_main(PyObject*, PyObject*, PyObject*) {
    WriteStdout("inside Vemo_main\r\n");
    return PyLong_FromLong(0);
}

// Debugging is switched on per library with the debug keyword of vemo.func.
PyObject* Vemo_EnableDebug(PyObject*, PyObject*, PyObject*) { return PyLong_FromLong(0); }

PyObject* Vemo_Init(PyObject*, PyObject* args, PyObject* kwargs) {
    if (!JITManager::I().Init(args, kwargs)) return nullptr;
    return PyLong_FromLong(0);
}

PyObject* Vemo_Function(PyObject*, PyObject* args, PyObject* kwargs) {
    return JITManager::I().CreateFuncWrapper(args, kwargs);
}

PyObject* Vemo_register(PyObject*, PyObject* args, PyObject* kwargs) {
    return JITManager::I().Register(args, kwargs);
}

PyObject* Vemo_Generate(PyObject*, PyObject* args, PyObject* kwargs) {
    return JITManager::I().Generate(args, kwargs);
}

PyObject* Vemo_Generate_UID(PyObject*, PyObject* args, PyObject* kwargs) {
    return JITManager::I().Generate_UID(args, kwargs);
}

PyObject* Vemo_Class(PyObject*, PyObject* args, PyObject* kwargs) {
    return JITManager::I().CreateClassWrapper(args, kwargs);
}

PyObject* Vemo_Expand(PyObject*, PyObject* args, PyObject*) {
    if (args == nullptr || PyTuple_GET_SIZE(args) == 0) Py_RETURN_NONE;
    std::string folder = GetCallerPyModuleFolder();
    if (folder.empty()) return nullptr;  // the caller has no __file__: RuntimeError is set
    Tavlo::Object sources(PyTuple_GET_ITEM(args, 0), true);
    Tavlo::Object result = BuildSystem::I().ExpandWildCast(folder, sources);
    return (PyObject*)result.release();  // a new reference, or null with the error set
}

PyObject* Vemo_Build(PyObject*, PyObject* args, PyObject* kwargs) {
    return BuildSystem::I().Build(args, kwargs);
}

// Further arguments and keywords are ignored; a value the format cannot carry raises.
PyObject* Vemo_Pack(PyObject*, PyObject* args, PyObject*) {
    if (args == nullptr || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) == 0) Py_RETURN_NONE;
    std::vector<void*> objs{PyTuple_GET_ITEM(args, 0)};
    return PackEngine::PackToByteArray(objs);
}

// The first value of data, any bytes-like object; what follows it is not read.
PyObject* Vemo_Unpack(PyObject*, PyObject* args, PyObject*) {
    if (args == nullptr || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) == 0) Py_RETURN_NONE;
    PyObject* data = PyTuple_GET_ITEM(args, 0);
    if (!PyObject_CheckBuffer(data)) Py_RETURN_NONE;
    std::vector<PyObject*> values;
    if (!PackEngine::UnpackByteArray(data, values, 1)) return nullptr;  // RecursionError and such
    if (values.empty() || values[0] == nullptr) Py_RETURN_NONE;
    return values[0];
}

static PyObject* s_errors = nullptr;  // _vemo.errors, imported on first need

// vemo.CompileError and vemo.LinkError come from the helper package when first named, so that
// importing vemo imports no part of the compiler objects.
PyObject* Vemo_getattr(PyObject*, PyObject* args, PyObject*) {
    const char* name = nullptr;
    if (!PyArg_ParseTuple(args, "s:__getattr__", &name)) return nullptr;
    std::string wanted(name);
    if (wanted != "CompileError" && wanted != "LinkError")
        return PyErr_Format(PyExc_AttributeError, "module 'vemo' has no attribute '%s'", name);
    PyObject* type = HelperPackage::I().Function("errors", s_errors, name);  // borrowed
    Py_XINCREF(type);
    return type;
}

// Runs a module function inside the error boundary.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
static PyObject* Guarded(PyObject* self, PyObject* args, PyObject* kwargs) {
    return Boundary(nullptr, [&] { return F(self, args, kwargs); });
}

#define VEMO_ENTRY(name, func, doc) \
    { name, (PyCFunction)(void (*)(void))Guarded<func>, METH_VARARGS | METH_KEYWORDS, doc }

PyMethodDef VemoMethods[] = {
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
    VEMO_ENTRY("__getattr__", Vemo_getattr, "The attributes vemo makes on first use: CompileError, LinkError"),
    {nullptr, nullptr, 0, nullptr}};
