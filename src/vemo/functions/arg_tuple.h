// ArgTuple: the tuple a native stub is handed its arguments in, kept from one call to the next.
#pragma once

#include <Python.h>

// Owns at most one tuple. A call takes it, fills it, runs the stub and gives it back emptied; a
// call made while it is in use (from inside the native code) or after a stub kept it gets a fresh
// tuple instead, so no one ever sees its values change.
//
// The kept tuple is not tracked by the garbage collector while it is kept: filled by TakeFilled it
// lends the caller's arguments (which the caller holds for the whole call) without a reference of
// its own, and a collection must never count those. A tuple someone else still holds when it is
// given back is made whole (a reference to each value, tracked again) and becomes theirs.
class ArgTuple {
public:
    ArgTuple() = default;
    ~ArgTuple() { Py_XDECREF(m_kept); }
    ArgTuple(const ArgTuple&) = delete;
    ArgTuple& operator=(const ArgTuple&) = delete;

    // A tuple of size empty places: a new reference, or null with MemoryError set. A call of no
    // arguments gets the interpreter's empty tuple. Given back through Give.
    PyObject* Take(Py_ssize_t size) {
        if (size == 0) return NewEmpty();
        PyObject* kept = m_kept;
        if (kept != nullptr && Py_REFCNT(kept) == 1 && PyTuple_GET_SIZE(kept) == size) {
            Py_INCREF(kept);
            return kept;
        }
        return TakeFresh(size);
    }

    // A tuple holding the n values of args by position: a new reference, or null with MemoryError
    // set. The kept tuple lends them (args must stay alive until GiveFilled), any other holds a
    // reference to each. Given back through GiveFilled.
    PyObject* TakeFilled(PyObject* const* args, Py_ssize_t n) {
        PyObject* bound = Take(n);
        if (bound == nullptr) return nullptr;
        PyObject** items = &PyTuple_GET_ITEM(bound, 0);
        if (bound == m_kept) {
            Store(items, args, n);
            return bound;
        }
        for (Py_ssize_t i = 0; i < n; i++) {
            Py_INCREF(args[i]);
            items[i] = args[i];
        }
        return bound;
    }

    // Gives back a tuple that Take returned, its values its own: emptied and kept when only this
    // holds it.
    void Give(PyObject* bound) { GiveBack(bound, false); }
    // Gives back a tuple that TakeFilled returned, while its caller still holds the arguments.
    void GiveFilled(PyObject* bound) { GiveBack(bound, true); }

private:
    // Give and GiveFilled: the kept tuple is emptied (its own values dropped, lent ones only
    // forgotten) when only this holds it, and given away whole otherwise; any other is dropped.
    __attribute__((always_inline)) void GiveBack(PyObject* bound, bool lent) {
        if (bound != m_kept) {  // a fresh tuple, or the empty one
            Py_DECREF(bound);
            return;
        }
        if (Py_REFCNT(bound) != 2) return GiveAway(bound, lent);
        PyObject** items = &PyTuple_GET_ITEM(bound, 0);
        Py_ssize_t n = PyTuple_GET_SIZE(bound);
        if (lent) {
            Store(items, nullptr, n);
        } else {
            for (Py_ssize_t i = 0; i < n; i++) {
                PyObject* item = items[i];
                items[i] = nullptr;
                Py_XDECREF(item);
            }
        }
        Py_DECREF(bound);
    }
    // Stores the n values of args (nulls when args is null) in items. Calls mostly pass a few
    // values: one plain store each, where the compiler would make a loop into a call or vector
    // code that costs more than the values themselves.
    static void Store(PyObject** items, PyObject* const* args, Py_ssize_t n) {
        switch (n) {
            case 4: items[3] = args ? args[3] : nullptr; [[fallthrough]];
            case 3: items[2] = args ? args[2] : nullptr; [[fallthrough]];
            case 2: items[1] = args ? args[1] : nullptr; [[fallthrough]];
            case 1: items[0] = args ? args[0] : nullptr; [[fallthrough]];
            case 0: return;
        }
        PyObject* volatile* out = items;
        for (Py_ssize_t i = 0; i < n; i++) out[i] = args ? args[i] : nullptr;
    }
    // A new reference to the interpreter's empty tuple, asked for once (it keeps it for its
    // whole life); null with MemoryError set.
    static PyObject* NewEmpty() {
        static PyObject* const empty = PyTuple_New(0);
        if (empty == nullptr) return PyTuple_New(0);
        Py_INCREF(empty);
        return empty;
    }
    PyObject* TakeFresh(Py_ssize_t size);
    void GiveAway(PyObject* bound, bool lent);

    PyObject* m_kept = nullptr;  // owned, untracked
};
