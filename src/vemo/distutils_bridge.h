// The interpreter's C/C++ compiler objects: distutils, or setuptools' copy where distutils is gone.
#pragma once

#include <Python.h>

// Imports "distutils.<name>" ("ccompiler", "sysconfig"), falling back to setuptools' copy on
// interpreters without distutils. A new reference, or null with the import error set.
PyObject* ImportDistutilsModule(const char* name);

// new_compiler() customized with sysconfig.customize_compiler: the tool chain the interpreter was
// configured with. A new reference, or null with an error set.
PyObject* NewCustomizedCompiler();
