// JitFunc: the interpreter type of the object that carries one function description.
#include "functions/jitfunc.h"

#include "module/boundary.h"

static bool __JitFuncType_Prepared = false;

// A new JitFunc with a fresh description: a new reference, or null with an error set.
static PyObject* JitFunc_new(PyTypeObject* type, PyObject*, PyObject*) {
    TavloFunc* self = (TavloFunc*)type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    self->funcInfo = Boundary(nullptr, [] { return new JitFuncInfo(); });
    if (self->funcInfo == nullptr) Py_CLEAR(self);
    return (PyObject*)self;
}

static int JitFunc_init(TavloFunc*, PyObject*, PyObject*) { return 0; }

void DestroyTavloFunc(TavloFunc* self) {
    delete self->funcInfo;
    self->funcInfo = nullptr;
    Py_TYPE(self)->tp_free((PyObject*)self);
}

static void JitFunc_dealloc(TavloFunc* self) { DestroyTavloFunc(self); }

PyTypeObject JitFuncType = [] {
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "JitFunc";
    type.tp_basicsize = sizeof(TavloFunc);
    type.tp_dealloc = (destructor)JitFunc_dealloc;
    type.tp_flags = Py_TPFLAGS_BASETYPE;
    type.tp_doc = "JitFunc objects";
    type.tp_init = (initproc)JitFunc_init;
    type.tp_new = JitFunc_new;
    return type;
}();

int PrepareJitFuncType() {
    int rc = PyType_Ready(&JitFuncType);
    __JitFuncType_Prepared = rc == 0;  // a type that failed to ready is tried again, never used
    return rc;
}

TavloFunc* NewTavloFunc() {
    if (!__JitFuncType_Prepared && PrepareJitFuncType() < 0) return nullptr;
    return (TavloFunc*)JitFunc_new(&JitFuncType, nullptr, nullptr);
}
