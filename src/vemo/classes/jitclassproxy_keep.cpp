// Keep-alive of property targets: an instance whose native object points, through a class-typed
// property, at another instance's native object holds a reference to that instance.
#include "classes/jitclassproxy.h"

void TrackHolder(TavloClassProxy* self) {
    if (!PyObject_GC_IsTracked((PyObject*)self)) PyObject_GC_Track(self);
}

bool HasKeptSlots(TavloClassProxy* self) {
    if (self->kept == nullptr) {
        TrackHolder(self);  // before the first target is kept: from then on it may close a cycle
        self->kept = (PyObject**)PyMem_Calloc(self->state->keepCount, sizeof(PyObject*));
        if (self->kept == nullptr) PyErr_NoMemory();
    }
    return self->kept != nullptr;
}

// A new reference to what a slot holding old keeps beside value: a tuple of both, or null.
static PyObject* KeptBeside(PyObject* old, PyObject* value) {
    if (old == nullptr) {
        Py_INCREF(value);
        return value;
    }
    if (!PyTuple_CheckExact(old)) return PyTuple_Pack(2, old, value);
    Py_ssize_t n = PyTuple_GET_SIZE(old);
    PyObject* both = PyTuple_New(n + 1);
    if (both == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_INCREF(PyTuple_GET_ITEM(old, i));
        PyTuple_SET_ITEM(both, i, PyTuple_GET_ITEM(old, i));
    }
    Py_INCREF(value);
    PyTuple_SET_ITEM(both, n, value);
    return both;
}

void KeepTarget(TavloClassProxy* self, ClassMember* member, PyObject* value, bool stored) {
    // None is a null pointer and the instance itself lives as long as it does: nothing to keep.
    bool nothing = value == Py_None || value == (PyObject*)self;
    if (nothing && !stored) return;
    PyObject** slot = &self->kept[member->keepSlot];
    PyObject* keep = nullptr;
    if (stored && !nothing) {
        Py_INCREF(value);
        keep = value;
    } else if (!stored) {
        // The setter threw: the native object may hold the old target or the new one.
        PyObject *type, *error, *trace;
        PyErr_Fetch(&type, &error, &trace);
        keep = KeptBeside(*slot, value);
        PyErr_Restore(type, error, trace);  // a failed tuple keeps the old target only
        if (keep == nullptr) return;
    }
    PyObject* old = *slot;
    *slot = keep;
    Py_XDECREF(old);
}

void ReleaseKeptArray(TavloClassProxy* self) {
    PyObject** kept = self->kept;
    self->kept = nullptr;  // what the releases run sees no half-released array
    for (int i = 0; i < self->state->keepCount; i++) Py_XDECREF(kept[i]);
    PyMem_Free(kept);
}

int TraverseKept(TavloClassProxy* self, visitproc visit, void* arg) {
    Py_VISIT(self->owner);
    if (self->kept == nullptr) return 0;
    for (int i = 0; i < self->state->keepCount; i++) Py_VISIT(self->kept[i]);
    return 0;
}
