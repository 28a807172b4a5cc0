// CompactInt: the value of a small int, read where the interpreter keeps it.
#pragma once

#include <Python.h>
#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>  // the digits of an int
#endif

// The value of an int (exact or not) small enough to be held in one digit (|v| < 2**30), read
// where it is; false for a larger one.
inline bool CompactInt(PyObject* o, long long& v) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Long_IsCompact((PyLongObject*)o)) return false;
    v = (long long)PyUnstable_Long_CompactValue((PyLongObject*)o);
#else
    Py_ssize_t digits = Py_SIZE(o);  // the sign is the value's
    if (digits < -1 || digits > 1) return false;
    // zero may have no digit at all
    v = digits == 0 ? 0 : (long long)digits * (long long)((PyLongObject*)o)->ob_digit[0];
#endif
    return true;
}
