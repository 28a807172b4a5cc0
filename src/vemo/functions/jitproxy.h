// The callable a decorated function's name is bound to.
#pragma once

#include <Python.h>

#include "functions/jitfunc.h"

// A new proxy that runs the native code of jitFunc and shows pyFunc's name, qualified name,
// module and signature (pyFunc is kept as __wrapped__). A new reference, or null with an error set.
PyObject* NewJitProxy(TavloFunc* jitFunc, PyObject* pyFunc);
