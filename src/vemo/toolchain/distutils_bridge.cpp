// The interpreter's C/C++ compiler objects: distutils, or setuptools' copy where distutils is gone.
#include "toolchain/distutils_bridge.h"

#include <cstdio>
#include <string>

#include "helper_package.h"
#include "utility.h"

// Makes a compiler object set up like the interpreter's own and ties it to the helper module
// spawn. NewCustomizedCompiler gets ccompiler and sysconfig through ImportDistutilsModule, then
// puts a new Spawn in place of the object's own way of running tools. CompileSources and
// ShowToolWarnings hand such an object back to functions of the same helper module, which s_spawn
// caches between calls.
PyObject* ImportDistutilsModule(const char* name) {
    std::string plain = std::string("distutils.") + name;
    PyObject* module = PyImport_ImportModule(plain.c_str());
    if (module != nullptr) return module;
    // Only an ImportError leads on to setuptools' copy; another exception stays set for the caller
    // instead of being hidden by a second import.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
    PyErr_Clear();
    std::string copy = std::string("setuptools._distutils.") + name;
    return PyImport_ImportModule(copy.c_str());
}

static PyObject* s_spawn = nullptr;  // _vemo.spawn, imported once

// A new Spawn for one compiler object, or null with an error set.
static PyObject* NewSpawn() {
    PyObject* spawnType = HelperPackage::I().Function("spawn", s_spawn, "Spawn");
    return spawnType ? PyObject_CallNoArgs(spawnType) : nullptr;
}

PyObject* CompileSources(PyObject* compiler, PyObject* sources, PyObject* kwargs) {
    PyObject* func = HelperPackage::I().Function("spawn", s_spawn, "compile_sources");
    if (func == nullptr) return nullptr;
    return PyObject_CallFunctionObjArgs(func, compiler, sources, kwargs, nullptr);
}

void ShowToolWarnings(PyObject* compiler) {
    PyObject* func = HelperPackage::I().Function("spawn", s_spawn, "take_warnings");
    PyObject* text = func ? PyObject_CallFunctionObjArgs(func, compiler, nullptr) : nullptr;
    std::string warnings;
    if (!ConvertFromObject(text, warnings)) warnings.clear();
    Py_XDECREF(text);
    PyErr_Clear();  // warnings that cannot be read are not shown
    PrintToolWarnings(warnings);
}

void PrintToolWarnings(const std::string& warnings) {
    if (warnings.empty()) return;
    WriteStdout(warnings + "\n");
}

PyObject* NewCustomizedCompiler() {
    PyObject* ccompiler = ImportDistutilsModule("ccompiler");
    if (ccompiler == nullptr) return nullptr;
    PyObject* compiler = PyObject_CallMethod(ccompiler, "new_compiler", nullptr);
    Py_DECREF(ccompiler);
    if (compiler == nullptr) return nullptr;
    PyObject* sysconfig = ImportDistutilsModule("sysconfig");
    // From here each step runs only when the one before gave a result, so the first error is still
    // set at the single failure exit below.
    PyObject* done = sysconfig ? PyObject_CallMethod(sysconfig, "customize_compiler", "O", compiler)
                               : nullptr;
    Py_XDECREF(sysconfig);
    PyObject* spawn = done ? NewSpawn() : nullptr;
    Py_XDECREF(done);
    PyObject* call = spawn ? PyObject_GetAttrString(spawn, "call") : nullptr;
    // Attributes set on the instance are found before the methods of its class, so this one
    // compiler changes and others do not. Each attribute takes its own reference, which is why the
    // local ones are dropped on success too.
    bool set = call != nullptr && PyObject_SetAttrString(compiler, "spawn", spawn) == 0 &&
               PyObject_SetAttrString(compiler, "call", call) == 0;
    Py_XDECREF(call);
    if (!set) {
        Py_XDECREF(spawn);
        Py_DECREF(compiler);
        return nullptr;
    }
    Py_DECREF(spawn);
    return compiler;
}
