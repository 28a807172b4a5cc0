// The interpreter's C/C++ compiler objects: distutils, or setuptools' copy where distutils is gone.
#include "toolchain/distutils_bridge.h"

#include <cstdio>
#include <string>

#include "utility.h"

PyObject* ImportDistutilsModule(const char* name) {
    std::string plain = std::string("distutils.") + name;
    PyObject* module = PyImport_ImportModule(plain.c_str());
    if (module != nullptr) return module;
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
    PyErr_Clear();
    std::string copy = std::string("setuptools._distutils.") + name;
    return PyImport_ImportModule(copy.c_str());
}

// The compiler object's spawn: runs the tool chain with its output captured, so that a failing step
// raises an error whose message carries the compiler's or linker's diagnostics (the compiler object
// turns it into CompileError or LinkError). Between begin() and finish() the compile commands run
// side by side, one per core, and finish() waits for them and raises CompileError for the first
// one that failed. Newer copies of distutils run their tools through call() instead of spawn() and
// expect subprocess's errors from it: call() is the same run with the error they expect.
static const char* kSpawnSource = R"(
import os, subprocess, tempfile

class ToolFailed(subprocess.CalledProcessError):
    def __init__(self, cmd, text):
        super().__init__(1, cmd)
        self.text = text

    def __str__(self):
        return self.text

class Spawn:
    def __init__(self, exec_error, compile_error):
        self.exec_error, self.compile_error, self.running = exec_error, compile_error, None
        self.warnings = []  # the output of tool runs that succeeded, in the order they finished

    def failure(self, cmd, code, output):
        return "command %r failed with exit code %d:\n%s" % (
            " ".join(cmd), code, output.decode("utf-8", "replace").rstrip())

    def __call__(self, cmd, **kwargs):
        cmd = list(cmd)
        if self.running is None:
            proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  env=kwargs.get("env"))
            if proc.returncode != 0:
                raise self.exec_error(self.failure(cmd, proc.returncode, proc.stdout))
            self.note(proc.stdout)
            return
        while len(self.running) >= (os.cpu_count() or 1):
            self.wait_first()
        out = tempfile.TemporaryFile()
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=kwargs.get("env"))
        self.running.append((cmd, proc, out))

    def call(self, cmd, env=None, **kwargs):
        try:
            self(cmd, env=env)
        except self.exec_error as e:
            raise ToolFailed(list(cmd), str(e)) from None

    def wait_first(self):
        cmd, proc, out = self.running.pop(0)
        code = proc.wait()
        out.seek(0)
        output = out.read()
        out.close()
        if code != 0 and self.failed is None:
            self.failed = self.failure(cmd, code, output)
        elif code == 0:
            self.note(output)

    def note(self, output):
        text = output.decode("utf-8", "replace").rstrip()
        if text:
            self.warnings.append(text)

    def begin(self):
        self.running, self.failed = [], None

    def finish(self):
        while self.running:
            self.wait_first()
        self.running = None
        if self.failed is not None:
            raise self.compile_error(self.failed)

def take_warnings(compiler):
    text = "\n".join(compiler.spawn.warnings)
    compiler.spawn.warnings = []
    return text

def compile_sources(compiler, sources, kwargs):
    compiler.spawn.begin()
    try:
        objects = compiler.compile(sources, **kwargs)
    finally:
        compiler.spawn.finish()
    return objects
)";

static PyObject* s_helpers = nullptr;  // the namespace of kSpawnSource, made once

// A new Spawn for one compiler object, or null with an error set.
static PyObject* NewSpawn() {
    PyObject* spawnType = HelperFunction(kSpawnSource, "vemo_spawn", s_helpers, "Spawn");
    PyObject* errors = spawnType ? ImportDistutilsModule("errors") : nullptr;
    if (errors == nullptr) return nullptr;
    PyObject* execError = PyObject_GetAttrString(errors, "DistutilsExecError");
    PyObject* compileError = PyObject_GetAttrString(errors, "CompileError");
    PyObject* result = nullptr;
    if (execError && compileError)
        result = PyObject_CallFunctionObjArgs(spawnType, execError, compileError, nullptr);
    Py_XDECREF(execError);
    Py_XDECREF(compileError);
    Py_DECREF(errors);
    return result;
}

PyObject* CompileSources(PyObject* compiler, PyObject* sources, PyObject* kwargs) {
    PyObject* func = HelperFunction(kSpawnSource, "vemo_spawn", s_helpers, "compile_sources");
    if (func == nullptr) return nullptr;
    return PyObject_CallFunctionObjArgs(func, compiler, sources, kwargs, nullptr);
}

void ShowToolWarnings(PyObject* compiler) {
    PyObject* func = HelperFunction(kSpawnSource, "vemo_spawn", s_helpers, "take_warnings");
    PyObject* text = func ? PyObject_CallFunctionObjArgs(func, compiler, nullptr) : nullptr;
    std::string warnings;
    if (!ConvertFromObject(text, warnings)) warnings.clear();
    Py_XDECREF(text);
    PyErr_Clear();  // warnings that cannot be read are not shown
    PrintToolWarnings(warnings);
}

void PrintToolWarnings(const std::string& warnings) {
    if (warnings.empty()) return;
    printf("%s\n", warnings.c_str());
    fflush(stdout);
}

PyObject* NewCustomizedCompiler() {
    PyObject* ccompiler = ImportDistutilsModule("ccompiler");
    if (ccompiler == nullptr) return nullptr;
    PyObject* compiler = PyObject_CallMethod(ccompiler, "new_compiler", nullptr);
    Py_DECREF(ccompiler);
    if (compiler == nullptr) return nullptr;
    PyObject* sysconfig = ImportDistutilsModule("sysconfig");
    PyObject* done = sysconfig ? PyObject_CallMethod(sysconfig, "customize_compiler", "O", compiler)
                               : nullptr;
    Py_XDECREF(sysconfig);
    PyObject* spawn = done ? NewSpawn() : nullptr;
    Py_XDECREF(done);
    PyObject* call = spawn ? PyObject_GetAttrString(spawn, "call") : nullptr;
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
