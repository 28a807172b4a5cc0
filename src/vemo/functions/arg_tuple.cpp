// ArgTuple: the rarer ways of the kept argument tuple, out of the inline call path.
#include "functions/arg_tuple.h"

PyObject* ArgTuple::TakeFresh(Py_ssize_t size) {
    PyObject* fresh = PyTuple_New(size);
    // The kept tuple is the newest one of another size when the old one is not in use.
    if (fresh != nullptr && (m_kept == nullptr || Py_REFCNT(m_kept) == 1)) {
        Py_INCREF(fresh);
        Py_XSETREF(m_kept, fresh);
    }
    return fresh;
}

// The kept tuple, which someone kept with its values: it is theirs now.
void ArgTuple::GiveAway(PyObject* bound) {
    Py_DECREF(m_kept);
    m_kept = nullptr;
    Py_DECREF(bound);
}
