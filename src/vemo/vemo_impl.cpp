// The module functions of vemo: each is a thin entry point that hands its arguments on.
#include "vemo_impl.h"

#include <cstdio>

PyObject* Vemo_main(PyObject*, PyObject*, PyObject*) {
    printf("inside Vemo_main\r\n");
    fflush(stdout);
    return PyLong_FromLong(0);
}

// Debugging is switched on per library with the debug keyword of vemo.func.
PyObject* Vemo_EnableDebug(PyObject*, PyObject*, PyObject*) { return PyLong_FromLong(0); }
