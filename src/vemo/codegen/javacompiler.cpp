// JavaCompiler: names a library's Java archive; Java functions are neither generated nor built.
#include "codegen/javacompiler.h"

#include "library/jitlib.h"

// Building and linking succeed without touching srcs or exports, so Java functions add nothing to
// a build, while loading is the one step that fails.
bool JavaCompiler::Init(std::string&) {
    mLibFileName = mJitLib->Path() + "/" + "_jit_" + "/" + "bin" + "/" + mJitLib->LibFileName() +
                   ".jar";
    return true;
}

bool JavaCompiler::BuildCode(int, std::string, std::vector<std::string>&,
                             std::vector<std::string>&) {
    return true;
}

bool JavaCompiler::CompileAndLink(std::string, std::vector<std::string>, std::vector<std::string>) {
    return true;
}

bool JavaCompiler::LoadLib(const std::string&, JitHost*) {
    // The false result leaves a Python exception pending, which the caller must pass on or clear.
    PyErr_SetString(PyExc_NotImplementedError, "vemo: Java libraries are named, not loaded");
    return false;
}
