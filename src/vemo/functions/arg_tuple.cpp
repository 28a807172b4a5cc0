// ArgTuple: the rarer ways of the kept argument tuple, out of the inline call path.
#include "functions/arg_tuple.h"

PyObject* ArgTuple::TakeFresh(Py_ssize_t size) {
    PyObject* fresh = PyTuple_New(size);
    // The kept tuple is the newest one of another size when the old one is not in use.
    if (fresh != nullptr && (m_kept == nullptr || Py_REFCNT(m_kept) == 1)) {
        PyObject_GC_UnTrack(fresh);
        Py_INCREF(fresh);
        Py_XSETREF(m_kept, fresh);
    }
    return fresh;
}

// The kept tuple, which someone kept with its values: it is theirs now, whole. Lent values get a
// reference of the tuple's while the caller still holds them.
void ArgTuple::GiveAway(PyObject* bound, bool lent) {
    if (lent)
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(bound); i < n; i++)
            Py_XINCREF(PyTuple_GET_ITEM(bound, i));
    PyObject_GC_Track(bound);  // the kept tuple is never tracked
    m_kept = nullptr;
    Py_DECREF(bound);  // the reference m_kept held
    Py_DECREF(bound);  // the caller's
}
