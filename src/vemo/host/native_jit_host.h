// NativeJitHost: the host handed to generated libraries; a slot that fails throws a Tavlo::Error.
#pragma once

#include "Jit_Object.h"
#include "host/VemoJitHost.h"

// Forwards every slot to the module's VemoJitHost. Where a slot fails with an interpreter error
// set, the error is taken out of the interpreter and thrown as a Tavlo::Error at that point, so
// native code never runs on with a failed value; the module's own code keeps the plain results.
class NativeJitHost final : public JitHost, public Singleton<NativeJitHost> {
public:
    NativeJitHost() : m_h(VemoJitHost::I()) {}

    int AddModule(void* context, const char* moduleName) override;
    void AddFunc(int moduleIndex, void* context, const char* hash, const char* funcName,
                 void* funcPtr) override;
    void AddClass(int moduleIndex, void* context, const char* hash, const char* className,
                  int propNum, int methodNum, std::vector<std::string>& classMemberNames,
                  std::vector<void*>& classStubFuncs) override;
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
    long long GetCount(NimbalJitPtr objs) override;
    NimbalJitPtr Get(NimbalJitPtr objs, int idx) override;
    int Set(NimbalJitPtr objs, int idx, NimbalJitPtr val) override;
    NimbalJitPtr Get(NimbalJitPtr objs, const char* key) override;
    bool ContainKey(NimbalJitPtr container, NimbalJitPtr key) override;
    bool KVSet(NimbalJitPtr container, NimbalJitPtr key, NimbalJitPtr val) override;
    void Free(const char* sz) override;
    int AddRef(NimbalJitPtr obj) override;
    void Release(NimbalJitPtr obj) override;
    NimbalJitPtr Call(NimbalJitPtr obj, int argNum, NimbalJitPtr* args) override;
    NimbalJitPtr Call(NimbalJitPtr obj, int argNum, NimbalJitPtr* args,
                      NimbalJitPtr kwargs) override;
    NimbalJitPtr Call(NimbalJitPtr obj, NimbalJitPtr args, NimbalJitPtr kwargs) override;
    NimbalJitPtr NewList(long long size) override;
    NimbalJitPtr NewTuple(long long size) override;
    NimbalJitPtr NewDict() override;
    NimbalJitPtr NewArray(int nd, unsigned long long* dims, int itemDataType) override;
    void* GetDataPtr(NimbalJitPtr obj) override;
    bool GetDataDesc(NimbalJitPtr obj, int& itemDataType, int& itemSize,
                     std::vector<unsigned long long>& dims,
                     std::vector<unsigned long long>& strides) override;
    NimbalJitPtr Import(const char* key) override;
    bool IsNone(NimbalJitPtr obj) override;
    bool IsDict(NimbalJitPtr obj) override;
    bool IsList(NimbalJitPtr obj) override;
    bool IsArray(NimbalJitPtr obj) override;
    NimbalJitPtr GetDictKeys(NimbalJitPtr obj) override;
    void* GetClassProxyNative(NimbalJitPtr classProxyObj) override;
    NimbalJitPtr QueryOrCreate(NimbalJitPtr selfofcaller, const char* class_name,
                               void* pNativeObj) override;
    const char* GetObjectType(NimbalJitPtr obj) override;
    NimbalJitPtr GetDictItems(NimbalJitPtr dict) override;
    bool DictContain(NimbalJitPtr dict, std::string& strKey) override;
    bool StreamWrite(unsigned long long streamId, char* data, long long size) override;
    bool StreamRead(unsigned long long streamId, char* data, long long size) override;
    bool StreamWriteChar(unsigned long long streamId, char ch) override;
    bool StreamReadChar(unsigned long long streamId, char& ch) override;
    bool StreamWriteString(unsigned long long streamId, std::string& str) override;
    bool StreamReadString(unsigned long long streamId, std::string& str) override;
    NimbalJitPtr GetPyNone() override;
    NimbalJitPtr CreateJitObject(void* lib, const char* moduleName, const char* objTypeName,
                                 NimbalJitPtr args) override;
    bool ParseModule(NimbalJitPtr pModule) override;
    bool PackTo(NimbalJitPtr obj, JitStream* pStream) override;
    NimbalJitPtr UnpackFrom(JitStream* pStream) override;
    NimbalJitPtr Pack(std::vector<void*> objList) override;
    bool Unpack(NimbalJitPtr byteArray, std::vector<void*>& objList) override;
    NimbalJitPtr CreateByteArray(const char* buf, long long size) override;
    bool to_string(NimbalJitPtr pVar, std::string& out) override;
    NimbalJitPtr from_string(const char* data, long long size) override;
    unsigned long long to_ulonglong(NimbalJitPtr pVar) override;
    NimbalJitPtr from_ulonglong(unsigned long long val) override;
    NimbalJitPtr AsSequence(NimbalJitPtr obj) override;
    NimbalJitPtr NewSet(NimbalJitPtr items) override;
    NimbalJitPtr Borrow(NimbalJitPtr objs, int idx) override;
    const char* Text(NimbalJitPtr pVar, long long& size) override;

private:
    VemoJitHost& m_h;
};

// Throws the interpreter's error as a Tavlo::Error holding it; an error is set when this is called.
[[noreturn]] void ThrowPythonError();

// Raises a Tavlo::Error that left native code as a Python error; fname and argNames name the
// argument it came from when it was thrown converting an element of args.
void RaiseNativeError(Tavlo::Error& e, const char* fname, PyObject* args,
                      const std::vector<PyObject*>& argNames) noexcept;

// Puts prefix before the message of the error that is set, when the error is one of a plain type
// (TypeError, ValueError and the like), keeping its traceback and chained errors; others stay as
// they are.
void PrefixPythonError(const std::string& prefix);
