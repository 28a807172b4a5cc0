// ArgTuple: the tuple a native stub is handed its arguments in, kept from one call to the next.
#pragma once

#include <Python.h>

// Owns at most one tuple. A call takes it, fills it, runs the stub and gives it back emptied; a
// call made while it is in use (from inside the native code) or after a stub kept it gets a fresh
// tuple instead, so no one ever sees its values change.
class ArgTuple {
public:
    ArgTuple() = default;
    ~ArgTuple() { Py_XDECREF(m_kept); }
    ArgTuple(const ArgTuple&) = delete;
    ArgTuple& operator=(const ArgTuple&) = delete;

    // A tuple of size empty places: a new reference, or null with MemoryError set. A call of no
    // arguments gets the interpreter's empty tuple.
    PyObject* Take(Py_ssize_t size) {
        if (size == 0) return NewEmpty();
        PyObject* kept = m_kept;
        if (kept != nullptr && Py_REFCNT(kept) == 1 && PyTuple_GET_SIZE(kept) == size) {
            Py_INCREF(kept);
            return kept;
        }
        return TakeFresh(size);
    }

    // A tuple holding the n values of args by position (each with a reference of the tuple's):
    // a new reference, or null with MemoryError set.
    PyObject* TakeFilled(PyObject* const* args, Py_ssize_t n) {
        PyObject* bound = Take(n);
        if (bound == nullptr) return nullptr;
        for (Py_ssize_t i = 0; i < n; i++) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(bound, i, args[i]);
        }
        return bound;
    }

    // Gives back a tuple that Take returned: emptied and kept when only this holds it.
    void Give(PyObject* bound) {
        if (bound != m_kept) {  // a fresh tuple, or the empty one
            Py_DECREF(bound);
            return;
        }
        if (Py_REFCNT(bound) == 2) {
            PyObject** items = &PyTuple_GET_ITEM(bound, 0);
            for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(bound); i < n; i++) {
                PyObject* item = items[i];
                items[i] = nullptr;
                Py_XDECREF(item);
            }
            Py_DECREF(bound);
            return;
        }
        GiveAway(bound);
    }

private:
    // A new reference to the interpreter's empty tuple, asked for once (it keeps it for its
    // whole life); null with MemoryError set.
    static PyObject* NewEmpty() {
        static PyObject* const empty = PyTuple_New(0);
        if (empty == nullptr) return PyTuple_New(0);
        Py_INCREF(empty);
        return empty;
    }
    PyObject* TakeFresh(Py_ssize_t size);
    void GiveAway(PyObject* bound);

    PyObject* m_kept = nullptr;  // owned
};
