// NativeJitHost: VemoJitHost's slots for generated libraries, with failures thrown as Tavlo::Error.
#include "host/native_jit_host.h"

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

// A handle, a number or a status that may stand for a failure: thrown when an error is set.
static inline NimbalJitPtr Handle(NimbalJitPtr p) {
    if (p == nullptr && PyErr_Occurred()) ThrowPythonError();
    return p;
}
template <class T>
static inline T Number(T v) {
    if (v == (T)-1 && PyErr_Occurred()) ThrowPythonError();
    return v;
}
static inline bool Status(bool ok) {
    if (!ok && PyErr_Occurred()) ThrowPythonError();
    return ok;
}

int NativeJitHost::AddModule(void* context, const char* moduleName) {
    return m_h.AddModule(context, moduleName);
}
void NativeJitHost::AddFunc(int moduleIndex, void* context, const char* hash, const char* funcName,
                            void* funcPtr) {
    m_h.AddFunc(moduleIndex, context, hash, funcName, funcPtr);
}
void NativeJitHost::AddClass(int moduleIndex, void* context, const char* hash,
                             const char* className, int propNum, int methodNum,
                             std::vector<std::string>& classMemberNames,
                             std::vector<void*>& classStubFuncs) {
    m_h.AddClass(moduleIndex, context, hash, className, propNum, methodNum, classMemberNames,
                 classStubFuncs);
}
int NativeJitHost::to_int(NimbalJitPtr p) { return Number(m_h.to_int(p)); }
NimbalJitPtr NativeJitHost::from_int(int v) { return Handle(m_h.from_int(v)); }
long long NativeJitHost::to_longlong(NimbalJitPtr p) { return Number(m_h.to_longlong(p)); }
NimbalJitPtr NativeJitHost::from_longlong(long long v) { return Handle(m_h.from_longlong(v)); }
float NativeJitHost::to_float(NimbalJitPtr p) { return Number(m_h.to_float(p)); }
NimbalJitPtr NativeJitHost::from_float(float v) { return Handle(m_h.from_float(v)); }
double NativeJitHost::to_double(NimbalJitPtr p) { return Number(m_h.to_double(p)); }
NimbalJitPtr NativeJitHost::from_double(double v) { return Handle(m_h.from_double(v)); }
const char* NativeJitHost::to_str(NimbalJitPtr p) {
    return (const char*)Handle((NimbalJitPtr)m_h.to_str(p));
}
NimbalJitPtr NativeJitHost::from_str(const char* v) { return Handle(m_h.from_str(v)); }
long long NativeJitHost::GetCount(NimbalJitPtr objs) { return Number(m_h.GetCount(objs)); }
NimbalJitPtr NativeJitHost::Get(NimbalJitPtr objs, int idx) {
    return Handle(m_h.Get(objs, idx));
}
int NativeJitHost::Set(NimbalJitPtr objs, int idx, NimbalJitPtr val) {
    return Number(m_h.Set(objs, idx, val));
}
NimbalJitPtr NativeJitHost::Get(NimbalJitPtr objs, const char* key) {
    return Handle(m_h.Get(objs, key));
}
bool NativeJitHost::ContainKey(NimbalJitPtr c, NimbalJitPtr key) {
    return Status(m_h.ContainKey(c, key));
}
bool NativeJitHost::KVSet(NimbalJitPtr c, NimbalJitPtr key, NimbalJitPtr val) {
    return Status(m_h.KVSet(c, key, val));
}
void NativeJitHost::Free(const char* sz) { m_h.Free(sz); }
int NativeJitHost::AddRef(NimbalJitPtr obj) { return m_h.AddRef(obj); }
void NativeJitHost::Release(NimbalJitPtr obj) { m_h.Release(obj); }
NimbalJitPtr NativeJitHost::Call(NimbalJitPtr obj, int argNum, NimbalJitPtr* args) {
    return Handle(m_h.Call(obj, argNum, args));
}
NimbalJitPtr NativeJitHost::Call(NimbalJitPtr obj, int argNum, NimbalJitPtr* args,
                                 NimbalJitPtr kwargs) {
    return Handle(m_h.Call(obj, argNum, args, kwargs));
}
NimbalJitPtr NativeJitHost::Call(NimbalJitPtr obj, NimbalJitPtr args, NimbalJitPtr kwargs) {
    return Handle(m_h.Call(obj, args, kwargs));
}
NimbalJitPtr NativeJitHost::NewList(long long size) { return Handle(m_h.NewList(size)); }
NimbalJitPtr NativeJitHost::NewTuple(long long size) { return Handle(m_h.NewTuple(size)); }
NimbalJitPtr NativeJitHost::NewDict() { return Handle(m_h.NewDict()); }
NimbalJitPtr NativeJitHost::NewArray(int nd, unsigned long long* dims, int itemDataType) {
    return Handle(m_h.NewArray(nd, dims, itemDataType));
}
void* NativeJitHost::GetDataPtr(NimbalJitPtr obj) { return Handle(m_h.GetDataPtr(obj)); }
bool NativeJitHost::GetDataDesc(NimbalJitPtr obj, int& itemDataType, int& itemSize,
                                std::vector<unsigned long long>& dims,
                                std::vector<unsigned long long>& strides) {
    return Status(m_h.GetDataDesc(obj, itemDataType, itemSize, dims, strides));
}
NimbalJitPtr NativeJitHost::Import(const char* key) { return Handle(m_h.Import(key)); }
bool NativeJitHost::IsNone(NimbalJitPtr obj) { return m_h.IsNone(obj); }
bool NativeJitHost::IsDict(NimbalJitPtr obj) { return m_h.IsDict(obj); }
bool NativeJitHost::IsList(NimbalJitPtr obj) { return m_h.IsList(obj); }
bool NativeJitHost::IsArray(NimbalJitPtr obj) { return Status(m_h.IsArray(obj)); }
NimbalJitPtr NativeJitHost::GetDictKeys(NimbalJitPtr obj) { return Handle(m_h.GetDictKeys(obj)); }
void* NativeJitHost::GetClassProxyNative(NimbalJitPtr obj) {
    return Handle(m_h.GetClassProxyNative(obj));
}
NimbalJitPtr NativeJitHost::QueryOrCreate(NimbalJitPtr self, const char* className, void* native) {
    return Handle(m_h.QueryOrCreate(self, className, native));
}
const char* NativeJitHost::GetObjectType(NimbalJitPtr obj) { return m_h.GetObjectType(obj); }
NimbalJitPtr NativeJitHost::GetDictItems(NimbalJitPtr d) { return Handle(m_h.GetDictItems(d)); }
bool NativeJitHost::DictContain(NimbalJitPtr d, std::string& key) {
    return Status(m_h.DictContain(d, key));
}
bool NativeJitHost::StreamWrite(unsigned long long id, char* data, long long size) {
    return Status(m_h.StreamWrite(id, data, size));
}
bool NativeJitHost::StreamRead(unsigned long long id, char* data, long long size) {
    return Status(m_h.StreamRead(id, data, size));
}
bool NativeJitHost::StreamWriteChar(unsigned long long id, char ch) {
    return Status(m_h.StreamWriteChar(id, ch));
}
bool NativeJitHost::StreamReadChar(unsigned long long id, char& ch) {
    return Status(m_h.StreamReadChar(id, ch));
}
bool NativeJitHost::StreamWriteString(unsigned long long id, std::string& str) {
    return Status(m_h.StreamWriteString(id, str));
}
bool NativeJitHost::StreamReadString(unsigned long long id, std::string& str) {
    return Status(m_h.StreamReadString(id, str));
}
NimbalJitPtr NativeJitHost::GetPyNone() { return m_h.GetPyNone(); }
NimbalJitPtr NativeJitHost::CreateJitObject(void* lib, const char* moduleName,
                                            const char* objTypeName, NimbalJitPtr args) {
    return Handle(m_h.CreateJitObject(lib, moduleName, objTypeName, args));
}
bool NativeJitHost::ParseModule(NimbalJitPtr pModule) { return Status(m_h.ParseModule(pModule)); }
bool NativeJitHost::PackTo(NimbalJitPtr obj, JitStream* pStream) {
    return Status(m_h.PackTo(obj, pStream));
}
NimbalJitPtr NativeJitHost::UnpackFrom(JitStream* pStream) { return Handle(m_h.UnpackFrom(pStream)); }
NimbalJitPtr NativeJitHost::Pack(std::vector<void*> objList) { return Handle(m_h.Pack(objList)); }
bool NativeJitHost::Unpack(NimbalJitPtr byteArray, std::vector<void*>& objList) {
    return Status(m_h.Unpack(byteArray, objList));
}
NimbalJitPtr NativeJitHost::CreateByteArray(const char* buf, long long size) {
    return Handle(m_h.CreateByteArray(buf, size));
}
bool NativeJitHost::to_string(NimbalJitPtr p, std::string& out) {
    return Status(m_h.to_string(p, out));
}
NimbalJitPtr NativeJitHost::from_string(const char* data, long long size) {
    return Handle(m_h.from_string(data, size));
}
unsigned long long NativeJitHost::to_ulonglong(NimbalJitPtr p) { return Number(m_h.to_ulonglong(p)); }
NimbalJitPtr NativeJitHost::from_ulonglong(unsigned long long v) {
    return Handle(m_h.from_ulonglong(v));
}
NimbalJitPtr NativeJitHost::AsSequence(NimbalJitPtr obj) { return Handle(m_h.AsSequence(obj)); }
NimbalJitPtr NativeJitHost::NewSet(NimbalJitPtr items) { return Handle(m_h.NewSet(items)); }
const char* NativeJitHost::Text(NimbalJitPtr p, long long& size) {
    return (const char*)Handle((NimbalJitPtr)m_h.Text(p, size));
}
NimbalJitPtr NativeJitHost::Borrow(NimbalJitPtr objs, int idx) {
    return m_h.Borrow(objs, idx);
}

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
