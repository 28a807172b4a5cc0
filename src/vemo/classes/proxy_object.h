// TavloClassProxy: the object layout of an instance of a bound class, and the test for one.
#pragma once

#include <Python.h>

class JitClassInfo;
struct ClassTypeState;

typedef struct _TavloClassProxy_ {
    PyObject ob_base;
    JitClassInfo* classInfo;
    void* classInstance;     // made by the class's new stub; null when there is none
    ClassTypeState* state;   // the stubs this instance was made with
    // The instances its class-typed properties point to, state->keepCount slots each holding a
    // reference (a tuple of them after a setter threw) or null; null until the first is kept.
    PyObject** kept;
    // For a view of a native object that another instance's object holds (a pointer a method
    // handed back): that instance, kept alive while the view lives; the view never deletes the
    // object. Null for an instance that owns its native object.
    PyObject* owner;
    PyObject* weakrefs;
} TavloClassProxy;

void JitClassProxy_dealloc(TavloClassProxy* self);

// The proxy obj is when it is an instance of a Python subclass of a bound class, or null.
TavloClassProxy* AsDerivedClassProxy(PyObject* obj);

// The proxy obj is (an instance of a bound class or of a Python subclass of one), or null. An
// instance of the bound class itself is known by its type's dealloc, without a walk of the bases.
inline TavloClassProxy* AsClassProxy(PyObject* obj) {
    if (obj != nullptr && Py_TYPE(obj)->tp_dealloc == (destructor)JitClassProxy_dealloc)
        return (TavloClassProxy*)obj;
    return AsDerivedClassProxy(obj);
}
