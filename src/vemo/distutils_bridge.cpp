// The interpreter's C/C++ compiler objects: distutils, or setuptools' copy where distutils is gone.
#include "distutils_bridge.h"

#include <string>

// Returns a new reference, or null with the error of the last import tried.
PyObject* ImportDistutilsModule(const char* name) {
    std::string plain = std::string("distutils.") + name;
    PyObject* module = PyImport_ImportModule(plain.c_str());
    if (module != nullptr) return module;
    // Only an ImportError leads to the second name; another error raised while the module loads
    // goes to the caller.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
    PyErr_Clear();
    std::string copy = std::string("setuptools._distutils.") + name;
    return PyImport_ImportModule(copy.c_str());
}

// Returns a new reference the caller must release, or null with an error set.
PyObject* NewCustomizedCompiler() {
    PyObject* ccompiler = ImportDistutilsModule("ccompiler");
    if (ccompiler == nullptr) return nullptr;
    PyObject* compiler = PyObject_CallMethod(ccompiler, "new_compiler", nullptr);
    Py_DECREF(ccompiler);
    if (compiler == nullptr) return nullptr;
    PyObject* sysconfig = ImportDistutilsModule("sysconfig");
    // customize_compiler changes the compiler in place, so its result only tells success from
    // failure.
    PyObject* done = sysconfig ? PyObject_CallMethod(sysconfig, "customize_compiler", "O", compiler)
                               : nullptr;
    Py_XDECREF(sysconfig);
    // Reached also when sysconfig could not be imported; the unconfigured compiler is released,
    // not returned.
    if (done == nullptr) {
        Py_DECREF(compiler);
        return nullptr;
    }
    Py_DECREF(done);
    return compiler;
}
