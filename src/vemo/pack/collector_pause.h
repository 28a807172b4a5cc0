// CollectorPause: the cyclic garbage collector held off while a large value is unpacked.
#pragma once

#include <Python.h>

// While one lives, the collector does not run. Unpacking makes many containers one after another,
// and the collector would walk those made so far again and again while they are built; after the
// pause it runs as it would have, over all of them at once. A collector that was off stays off.
class CollectorPause {
public:
    explicit CollectorPause(bool wanted) : m_paused(wanted && Switch(false)) {}
    ~CollectorPause() {
        if (m_paused) Switch(true);
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    // Turns the collector on or off; whether it was on. Leaves the error indicator as it was.
    static bool Switch(bool on) {
#if PY_VERSION_HEX >= 0x030A0000
        return (on ? PyGC_Enable() : PyGC_Disable()) != 0;
#else
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject* gc = PyImport_ImportModule("gc");
        PyObject* was = gc ? PyObject_CallMethod(gc, "isenabled", nullptr) : nullptr;
        PyObject* done = was ? PyObject_CallMethod(gc, on ? "enable" : "disable", nullptr) : nullptr;
        bool wasOn = done != nullptr && was == Py_True;
        Py_XDECREF(done);
        Py_XDECREF(was);
        Py_XDECREF(gc);
        PyErr_Clear();  // a collector that cannot be switched only makes unpacking slower
        PyErr_Restore(type, value, traceback);
        return wasOn;
#endif
    }

    bool m_paused;
};
