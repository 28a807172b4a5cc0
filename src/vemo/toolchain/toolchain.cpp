// The tool chain for generated C++, which the helper module _vemo.toolchain runs: the interpreter's
// compile and link commands, reused objects and a cached precompiled Jit_Object.h.
#include "toolchain/toolchain.h"

#include "helper_package.h"
#include "toolchain/distutils_bridge.h"
#include "utility.h"

static PyObject* s_toolchain = nullptr;  // _vemo.toolchain, imported once

bool BuildSharedLibrary(PyObject* units, const std::string& objFolder, PyObject* includeDirs,
                        const std::string& headerFolder, bool debug, PyObject* extraArgs,
                        const std::string& output) {
    PyObject* build = HelperPackage::I().Function("toolchain", s_toolchain, "build");
    if (build == nullptr) return false;
    PyObject* warnings = PyObject_CallFunction(build, "OsOsOOs", units, objFolder.c_str(),
                                               includeDirs, headerFolder.c_str(),
                                               debug ? Py_True : Py_False, extraArgs, output.c_str());
    if (warnings == nullptr) return false;
    std::string text;
    if (!ConvertFromObject(warnings, text)) PyErr_Clear();  // warnings that cannot be read are not shown
    PrintToolWarnings(text);
    Py_DECREF(warnings);
    return true;
}
