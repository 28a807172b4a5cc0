// JitFunc: the interpreter type of the object that carries one function description.
#pragma once

#include <Python.h>

#include "describe/jitfuncinfo.h"

typedef struct _TavloFunc_ {
    PyObject ob_base;
    JitFuncInfo* funcInfo;  // owned: created with the object, deleted with it
} TavloFunc;

extern PyTypeObject JitFuncType;

int PrepareJitFuncType();
// A new JitFunc with a fresh description (a new reference), or null with an error set.
TavloFunc* NewTavloFunc();
void DestroyTavloFunc(TavloFunc* self);
