// The module functions of vemo: each is a thin entry point that hands its arguments on.
#pragma once

#include <Python.h>

// Every function borrows args and kwargs (kwargs may be null) and returns a new reference.
PyObject* Vemo_main(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Vemo_EnableDebug(PyObject* self, PyObject* args, PyObject* kwargs);
