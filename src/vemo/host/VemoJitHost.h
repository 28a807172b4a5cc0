// VemoJitHost: the module's one implementation of the JitHost interface.
#pragma once

#include <Python.h>
#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>  // the digits of an int, read by CompactInt
#endif

#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "Jit_Host.h"
#include "Locker.h"
#include "singleton.h"

class VemoStream;

class VemoJitHost final : public JitHost, public Singleton<VemoJitHost> {
public:
    // Registration and objects for native code.
    int AddModule(void* context, const char* moduleName) override;
    void AddFunc(int moduleIndex, void* context, const char* hash, const char* funcName,
                 void* funcPtr) override;
    void AddClass(int moduleIndex, void* context, const char* hash, const char* className,
                  int propNum, int methodNum, std::vector<std::string>& classMemberNames,
                  std::vector<void*>& classStubFuncs) override;
    NimbalJitPtr QueryOrCreate(NimbalJitPtr selfofcaller, const char* class_name,
                               void* pNativeObj) override;
    NimbalJitPtr CreateJitObject(void* lib, const char* moduleName, const char* objTypeName,
                                 NimbalJitPtr args) override;
    bool ParseModule(NimbalJitPtr pModule) override;

    // Value conversions.
    int to_int(NimbalJitPtr pVar) override;
    NimbalJitPtr from_int(int val) override;
    long long to_longlong(NimbalJitPtr pVar) override;
    NimbalJitPtr from_longlong(long long val) override;
    float to_float(NimbalJitPtr pVar) override;
    NimbalJitPtr from_float(float val) override;
    double to_double(NimbalJitPtr pVar) override;
    NimbalJitPtr from_double(double val) override;
    const char* to_str(NimbalJitPtr pVar) override;
    NimbalJitPtr from_str(const char* val) override;
    bool to_string(NimbalJitPtr pVar, std::string& out) override;
    NimbalJitPtr from_string(const char* data, long long size) override;
    unsigned long long to_ulonglong(NimbalJitPtr pVar) override;
    NimbalJitPtr from_ulonglong(unsigned long long val) override;
    void Free(const char* sz) override;

    // Containers.
    long long GetCount(NimbalJitPtr objs) override;
    NimbalJitPtr Get(NimbalJitPtr objs, int idx) override;
    int Set(NimbalJitPtr objs, int idx, NimbalJitPtr val) override;
    NimbalJitPtr Get(NimbalJitPtr objs, const char* key) override;
    bool ContainKey(NimbalJitPtr container, NimbalJitPtr key) override;
    bool KVSet(NimbalJitPtr container, NimbalJitPtr key, NimbalJitPtr val) override;
    NimbalJitPtr GetDictKeys(NimbalJitPtr obj) override;
    NimbalJitPtr GetDictItems(NimbalJitPtr dict) override;
    bool DictContain(NimbalJitPtr dict, std::string& strKey) override;
    NimbalJitPtr AsSequence(NimbalJitPtr obj) override;
    NimbalJitPtr NewSet(NimbalJitPtr items) override;
    NimbalJitPtr Borrow(NimbalJitPtr objs, int idx) override;
    const char* Text(NimbalJitPtr pVar, long long& size) override;

    // References, calls and constructors.
    int AddRef(NimbalJitPtr obj) override;
    void Release(NimbalJitPtr obj) override;
    NimbalJitPtr Call(NimbalJitPtr obj, int argNum, NimbalJitPtr* args) override;
    NimbalJitPtr Call(NimbalJitPtr obj, int argNum, NimbalJitPtr* args,
                      NimbalJitPtr kwargs) override;
    NimbalJitPtr Call(NimbalJitPtr obj, NimbalJitPtr args, NimbalJitPtr kwargs) override;
    NimbalJitPtr NewList(long long size) override;
    NimbalJitPtr NewTuple(long long size) override;
    NimbalJitPtr NewDict() override;
    NimbalJitPtr GetPyNone() override;

    // NumPy arrays and buffers (VemoJitHost_numpy.cpp).
    NimbalJitPtr NewArray(int nd, unsigned long long* dims, int itemDataType) override;
    void* GetDataPtr(NimbalJitPtr obj) override;
    bool GetDataDesc(NimbalJitPtr obj, int& itemDataType, int& itemSize,
                     std::vector<unsigned long long>& dims,
                     std::vector<unsigned long long>& strides) override;
    bool IsArray(NimbalJitPtr obj) override;

    // Queries.
    NimbalJitPtr Import(const char* key) override;
    bool IsNone(NimbalJitPtr obj) override;
    bool IsDict(NimbalJitPtr obj) override;
    bool IsList(NimbalJitPtr obj) override;
    const char* GetObjectType(NimbalJitPtr obj) override;
    void* GetClassProxyNative(NimbalJitPtr classProxyObj) override;

    // Streams reached by id from native serialize code.
    bool StreamWrite(unsigned long long streamId, char* data, long long size) override;
    bool StreamRead(unsigned long long streamId, char* data, long long size) override;
    bool StreamWriteChar(unsigned long long streamId, char ch) override;
    bool StreamReadChar(unsigned long long streamId, char& ch) override;
    bool StreamWriteString(unsigned long long streamId, std::string& str) override;
    bool StreamReadString(unsigned long long streamId, std::string& str) override;

    // The registry of live streams by id (the stream's address); it never owns a stream.
    unsigned long long RegisterStream(VemoStream* pStream);
    void UnregisterStream(unsigned long long key);
    VemoStream* GetStream(unsigned long long id);

    // Packing for native code.
    bool PackTo(NimbalJitPtr obj, JitStream* pStream) override;
    NimbalJitPtr UnpackFrom(JitStream* pStream) override;
    NimbalJitPtr Pack(std::vector<void*> objList) override;
    bool Unpack(NimbalJitPtr byteArray, std::vector<void*>& objList) override;
    NimbalJitPtr CreateByteArray(const char* buf, long long size) override;

private:
    // Named access with a dotted walk; see Get(objs, key).
    PyObject* WalkAttributes(PyObject* start, const std::vector<std::string>& pieces, size_t from);
    static PyObject* TupleOfArgs(int argNum, NimbalJitPtr* args);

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

// The value of an int small enough to be held in one digit, read where it is; false for others.
inline bool CompactInt(PyObject* o, long long& v) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Long_IsCompact((PyLongObject*)o)) return false;
    v = (long long)PyUnstable_Long_CompactValue((PyLongObject*)o);
#else
    Py_ssize_t digits = Py_SIZE(o);  // the sign is the value's
    if (digits < -1 || digits > 1) return false;
    v = (long long)digits * (long long)((PyLongObject*)o)->ob_digit[0];
#endif
    return true;
}

inline long long IntegerIn(PyObject* o, long long lo, long long hi) {
    long long v = 0;
    if (o != nullptr && PyLong_CheckExact(o) && CompactInt(o, v) && v >= lo && v <= hi) return v;
    return IntegerInRange(o, lo, hi);
}

inline double FloatOf(PyObject* o) {
    if (o != nullptr && PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    return FloatValue(o);
}

inline int VemoJitHost::to_int(NimbalJitPtr pVar) {
    return (int)IntegerIn((PyObject*)pVar, std::numeric_limits<int>::min(),
                          std::numeric_limits<int>::max());
}
inline NimbalJitPtr VemoJitHost::from_int(int val) { return PyLong_FromLong(val); }
inline long long VemoJitHost::to_longlong(NimbalJitPtr pVar) {
    return IntegerIn((PyObject*)pVar, std::numeric_limits<long long>::min(),
                     std::numeric_limits<long long>::max());
}
inline NimbalJitPtr VemoJitHost::from_longlong(long long val) { return PyLong_FromLongLong(val); }
inline double VemoJitHost::to_double(NimbalJitPtr pVar) { return FloatOf((PyObject*)pVar); }
inline NimbalJitPtr VemoJitHost::from_double(double val) { return PyFloat_FromDouble(val); }

inline int VemoJitHost::AddRef(NimbalJitPtr obj) {
    if (obj == nullptr) return 0;
    Py_INCREF((PyObject*)obj);
    return (int)Py_REFCNT((PyObject*)obj);
}
inline void VemoJitHost::Release(NimbalJitPtr obj) { Py_XDECREF((PyObject*)obj); }

inline NimbalJitPtr VemoJitHost::Borrow(NimbalJitPtr objs, int idx) {
    PyObject* o = (PyObject*)objs;
    if (o == nullptr || !PyTuple_Check(o) || idx < 0 || idx >= PyTuple_GET_SIZE(o)) return nullptr;
    return PyTuple_GET_ITEM(o, idx);
}
