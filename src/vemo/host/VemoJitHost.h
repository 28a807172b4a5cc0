// VemoJitHost: the module's one implementation of the JitHost interface.
#pragma once

#include <Python.h>

#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "Jit_Host.h"
#include "classes/proxy_object.h"
#include "host/compact_int.h"
#include "host/unlocked_body.h"
#include "Locker.h"
#include "VemoStream.h"
#include "singleton.h"
#include "str_from_utf8.h"

// Declares every slot of the host list as an override (both hosts of the module use it).
#define VEMO_OVERRIDE_SLOT(index, R, name, params, args, failure) R name params override;

class VemoJitHost final : public JitHost, public Singleton<VemoJitHost> {
public:
    // Every slot; those native code reaches on every call are defined inline below, the others in
    // the VemoJitHost*.cpp files of host/, classes/ and pack/.
    TAVLO_HOST_SLOTS(VEMO_OVERRIDE_SLOT)

    // The registry of live streams by id (the stream's address); it never owns a stream.
    unsigned long long RegisterStream(VemoStream* pStream);
    void UnregisterStream(unsigned long long key);
    inline VemoStream* GetStream(unsigned long long id);
    // The stream handed to the serialize call running on this thread (null outside one), which the
    // stream slots reach without the registry's lock; the Pack engine sets and restores it around
    // each call. Of the initial-exec model and defined here with its constant first value, so
    // that reading it is one instruction.
    static inline thread_local VemoStream* s_serializing __attribute__((tls_model("initial-exec"))) =
        nullptr;

private:
    // Named access with a dotted walk; see Get(objs, key).
    PyObject* WalkAttributes(PyObject* start, const std::vector<std::string>& pieces, size_t from);
    static PyObject* TupleOfArgs(int argNum, NimbalJitPtr* args);
    // Text's cases but a compact ASCII str, and its TypeError for anything else.
    static const char* TextOfOther(PyObject* o, long long& size);
    // from_string's ValueError for a null text or a negative size; null.
    static NimbalJitPtr NoText();

    // The registered stream of the id, or null, under the registry's lock.
    VemoStream* FindStream(unsigned long long id);

    std::unordered_map<unsigned long long, VemoStream*> m_runningStreams;
    Locker m_streamLocker;
};

// ---- the slots native code reaches on every call, inline so that the host handed to libraries
// reaches them without a second call.

// Sets TypeError "expected <expected>, got <the type of got>" (NULL for a null handle).
void ExpectedTypeError(const char* expected, PyObject* got);

// The integer value of any int or object with __index__ within [lo, hi]; -1 with TypeError or
// OverflowError set when there is none.
long long IntegerInRange(PyObject* o, long long lo, long long hi);
// The value of a float or of anything with __float__ or __index__; -1.0 with an error set when
// there is none.
double FloatValue(PyObject* o);

inline long long IntegerIn(PyObject* o, long long lo, long long hi) {
    long long v = 0;
    if (o != nullptr && PyLong_CheckExact(o) && CompactInt(o, v) && v >= lo && v <= hi) return v;
    return IntegerInRange(o, lo, hi);
}

inline double FloatOf(PyObject* o) {
    if (o != nullptr && PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    return FloatValue(o);
}

inline VemoStream* VemoJitHost::GetStream(unsigned long long id) {
    VemoStream* serializing = s_serializing;
    if (serializing != nullptr && serializing->GetKey() == id) return serializing;
    return FindStream(id);
}

// A serialize method's plain values.
inline bool VemoJitHost::StreamWrite(unsigned long long streamId, char* data, long long size) {
    VemoStream* stream = GetStream(streamId);
    return stream != nullptr && stream->append(data, size);
}

inline bool VemoJitHost::StreamRead(unsigned long long streamId, char* data, long long size) {
    VemoStream* stream = GetStream(streamId);
    return stream != nullptr && stream->CopyTo(data, size);
}

inline int VemoJitHost::to_int(NimbalJitPtr pVar) {
    return (int)IntegerIn((PyObject*)pVar, std::numeric_limits<int>::min(),
                          std::numeric_limits<int>::max());
}
inline NimbalJitPtr VemoJitHost::from_int(int val) { return PyLong_FromLong(val); }
inline NimbalJitPtr VemoJitHost::from_bool(bool val) { return PyBool_FromLong(val); }
inline long long VemoJitHost::to_longlong(NimbalJitPtr pVar) {
    return IntegerIn((PyObject*)pVar, std::numeric_limits<long long>::min(),
                     std::numeric_limits<long long>::max());
}
inline NimbalJitPtr VemoJitHost::from_longlong(long long val) { return PyLong_FromLongLong(val); }
inline double VemoJitHost::to_double(NimbalJitPtr pVar) { return FloatOf((PyObject*)pVar); }
inline NimbalJitPtr VemoJitHost::from_double(double val) { return PyFloat_FromDouble(val); }

// A str's UTF-8 text, or a bytes' or bytearray's bytes, and its size; null with TypeError set for
// anything else, or with the encoding's error.
inline const char* VemoJitHost::Text(NimbalJitPtr pVar, long long& size) {
    PyObject* o = (PyObject*)pVar;
    if (o != nullptr && PyUnicode_Check(o) && PyUnicode_IS_COMPACT_ASCII(o)) {
        size = (long long)PyUnicode_GET_LENGTH(o);
        return (const char*)PyUnicode_DATA(o);  // ASCII is its own UTF-8
    }
    return TextOfOther(o, size);
}

inline NimbalJitPtr VemoJitHost::from_string(const char* data, long long size) {
    if (data == nullptr || size < 0) return NoText();
    return StrFromUtf8(data, (size_t)size);
}

inline int VemoJitHost::AddRef(NimbalJitPtr obj) {
    if (obj == nullptr) return 0;
    Py_INCREF((PyObject*)obj);
    return (int)Py_REFCNT((PyObject*)obj);
}
inline void VemoJitHost::Release(NimbalJitPtr obj) { Py_XDECREF((PyObject*)obj); }

// The native object of anything that is not a bound class's instance: null, with TypeError set
// unless obj is null or None.
void* NativeOfNonProxy(PyObject* obj);

// How a library may count references itself (see JitHostLayout::refStyle): never in builds that
// keep count totals or counts of their own per thread, nor for interpreters newer than this
// module knows.
#if defined(Py_REF_DEBUG) || defined(Py_GIL_DISABLED) || defined(Py_TRACE_REFS) || \
    PY_VERSION_HEX >= 0x030E0000
constexpr long long kRefStyle = 0;
#elif PY_VERSION_HEX >= 0x030C0000
constexpr long long kRefStyle = 2;
#else
constexpr long long kRefStyle = 1;
#endif

// Where a library reads a one-digit int (see JitHostLayout::intStyle): digits of 30 bits only.
#if PY_VERSION_HEX >= 0x030E0000 || PYLONG_BITS_IN_DIGIT != 30
constexpr long long kIntStyle = 0, kIntTagOffset = 0, kDigitOffset = 0;
#elif PY_VERSION_HEX >= 0x030C0000
constexpr long long kIntStyle = 2, kIntTagOffset = offsetof(PyLongObject, long_value.lv_tag),
                    kDigitOffset = offsetof(PyLongObject, long_value.ob_digit);
#else
constexpr long long kIntStyle = 1, kIntTagOffset = offsetof(PyVarObject, ob_size),
                    kDigitOffset = offsetof(PyLongObject, ob_digit);
#endif
static_assert(kRefStyle == 0 || offsetof(PyObject, ob_refcnt) == 0, "a count first in every object");

inline const JitHostLayout* VemoJitHost::Layout() {
    static const JitHostLayout layout = {
        &PyTuple_Type, &PyFloat_Type, (long long)offsetof(PyObject, ob_type),
        (long long)offsetof(PyVarObject, ob_size), (long long)offsetof(PyTupleObject, ob_item),
        (long long)offsetof(PyFloatObject, ob_fval), (long long)offsetof(PyTypeObject, tp_dealloc),
        (const void*)&JitClassProxy_dealloc, (long long)offsetof(TavloClassProxy, classInstance),
        kRefStyle, &g_unlockedBodies, &PyLong_Type, kIntStyle, kIntTagOffset, kDigitOffset};
    return &layout;
}

// What a method's Tavlo::Native reads first on every call.
inline void* VemoJitHost::GetClassProxyNative(NimbalJitPtr classProxyObj) {
    PyObject* obj = (PyObject*)classProxyObj;
    if (TavloClassProxy* proxy = AsClassProxy(obj)) return proxy->classInstance;
    return NativeOfNonProxy(obj);
}

inline NimbalJitPtr VemoJitHost::Borrow(NimbalJitPtr objs, int idx) {
    PyObject* o = (PyObject*)objs;
    if (o == nullptr || !PyTuple_Check(o) || idx < 0 || idx >= PyTuple_GET_SIZE(o)) return nullptr;
    return PyTuple_GET_ITEM(o, idx);
}
