// NativeJitHost: VemoJitHost's slots for generated libraries, with failures thrown as Tavlo::Error.
#include "host/native_jit_host.h"
#include "host/unlocked_body.h"

#include "Jit_Object.h"
#include "utility.h"

void ThrowPythonError() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "vemo: a host operation failed without an error");
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string what = std::string(((PyTypeObject*)type)->tp_name) + ": " + ExceptionText(value);
    throw Tavlo::Error(type, value, traceback, what);
}

// A result that may stand for a failure (see the failure column of the host list): thrown when an
// error is set.
template <class P>
static inline P ThrowIfNull(P p) {
    if (p == nullptr && PyErr_Occurred()) ThrowPythonError();
    return p;
}
template <class T>
static inline T ThrowIfMinusOne(T v) {
    if (v == (T)-1 && PyErr_Occurred()) ThrowPythonError();
    return v;
}
static inline bool ThrowIfFalse(bool ok) {
    if (!ok && PyErr_Occurred()) ThrowPythonError();
    return ok;
}
#define ON_FAILURE_Null(result) ThrowIfNull(result)
#define ON_FAILURE_MinusOne(result) ThrowIfMinusOne(result)
#define ON_FAILURE_False(result) ThrowIfFalse(result)
#define ON_FAILURE_Never(result) result

// Each slot calls VemoJitHost's own directly (it is final), so its inline slots stay inline here.
// While a body runs without the interpreter lock, each slot takes it for its own duration.
template <bool Wrapped> struct SlotLock : LockForSlot {};
template <> struct SlotLock<false> {};
#define FORWARD_SLOT(index, R, name, params, args, failure)                                        \
    R NativeJitHost::name params {                                                                 \
        [[maybe_unused]] SlotLock<!HandsLockOver(#name)> locked;                                   \
        return ON_FAILURE_##failure(m_h.name args);                                                \
    }
TAVLO_HOST_SLOTS(FORWARD_SLOT)
#undef FORWARD_SLOT

// ---- back into Python ----------------------------------------------------------------------------

static PyObject* KindToType(Tavlo::ErrorKind kind) {
    switch (kind) {
        case Tavlo::ErrorKind::Type: return PyExc_TypeError;
        case Tavlo::ErrorKind::Value: return PyExc_ValueError;
        case Tavlo::ErrorKind::Overflow: return PyExc_OverflowError;
        case Tavlo::ErrorKind::Index: return PyExc_IndexError;
        case Tavlo::ErrorKind::Key: return PyExc_KeyError;
        default: return PyExc_RuntimeError;
    }
}

// Errors whose message can be prefixed: one message argument and no fields of their own.
static bool PlainError(PyObject* type) {
    return type == PyExc_TypeError || type == PyExc_ValueError || type == PyExc_OverflowError ||
           type == PyExc_IndexError || type == PyExc_KeyError || type == PyExc_RuntimeError;
}

void RaiseNativeError(Tavlo::Error& e, const char* fname, PyObject* args,
                      const std::vector<PyObject*>& argNames) noexcept {
    NimbalJitPtr t = nullptr, v = nullptr, tb = nullptr;
    if (e.Take(t, v, tb))
        PyErr_Restore((PyObject*)t, (PyObject*)v, (PyObject*)tb);
    else if (e.Kind() != Tavlo::ErrorKind::Python || !PyErr_Occurred())
        PyErr_SetString(KindToType(e.Kind()), e.what());
    int i = e.Index();
    if (e.Source() != (const void*)args || i < 0 || (size_t)i >= argNames.size()) return;
    // A parameter's name is an identifier: its UTF-8 text is always there.
    const char* name = PyUnicode_AsUTF8(argNames[i]);
    if (name == nullptr) return;
    try {
        PrefixPythonError(Format("%s(): argument '%s': %s", fname, name, e.Context().c_str()));
    } catch (const std::bad_alloc&) {
        // the error stays without the prefix
    }
}

void PrefixPythonError(const std::string& prefix) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // The message is put into the error itself, so its traceback and chained errors stay with it.
    PyObject* message =
        PlainError(type) ? PyUnicode_FromFormat("%s%S", prefix.c_str(), value ? value : Py_None)
                         : nullptr;
    PyObject* args = message ? PyTuple_Pack(1, message) : nullptr;
    if (args == nullptr || value == nullptr || PyObject_SetAttrString(value, "args", args) < 0)
        PyErr_Clear();  // the error stays as it was
    Py_XDECREF(args);
    Py_XDECREF(message);
    PyErr_Restore(type, value, traceback);
}
