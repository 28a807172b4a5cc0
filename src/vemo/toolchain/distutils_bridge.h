// The interpreter's C/C++ compiler objects: distutils, or setuptools' copy where distutils is gone.
#pragma once

#include <Python.h>

#include <string>

// Imports "distutils.<name>" ("ccompiler", "sysconfig"), falling back to setuptools' copy on
// interpreters without distutils. A new reference, or null with the import error set.
PyObject* ImportDistutilsModule(const char* name);

// new_compiler() customized with sysconfig.customize_compiler: the tool chain the interpreter was
// configured with. Its tool runs are captured: a failing compile or link raises CompileError or
// LinkError whose message holds the tool's output. A new reference, or null with an error set.
PyObject* NewCustomizedCompiler();

// compiler.compile(sources, **kwargs) with the sources compiled side by side, one per core; for a
// compiler made by NewCustomizedCompiler. The object list (a new reference), or null with the error
// set (CompileError with the diagnostics of the first source that failed).
PyObject* CompileSources(PyObject* compiler, PyObject* sources, PyObject* kwargs);

// Prints to the process's standard output what the tool runs of a compiler made by
// NewCustomizedCompiler printed while succeeding (their warnings) since the last call.
void ShowToolWarnings(PyObject* compiler);
// Prints what successful tool runs printed to the process's standard output; nothing when empty.
void PrintToolWarnings(const std::string& warnings);
