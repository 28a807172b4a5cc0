// The tool chain for generated C++: sysconfig's compile and link commands, reused objects, a
// cached precompiled Jit_Object.h.
#pragma once

#include <Python.h>

#include <string>

// Compiles units (a list of lists of source paths; each inner list is one translation unit) into
// objFolder, reusing objects whose sources and command are unchanged, and links them into output.
// includeDirs is a list of folders, extraArgs a list of compile flags; headerFolder holds
// Jit_Object.h and Jit_Host.h. What the tools print while succeeding (warnings) goes to the
// process's standard output. False, with CompileError or LinkError set (carrying the tool's
// output) when a step fails.
bool BuildSharedLibrary(PyObject* units, const std::string& objFolder, PyObject* includeDirs,
                        const std::string& headerFolder, bool debug, PyObject* extraArgs,
                        const std::string& output);
