// The host interface shared with generated libraries: the object handle, the block-stream types and
// the JitHost slot table. The slot order is the binary contract with every generated library.
#pragma once

#include <string>
#include <vector>

// An interpreter object across the host interface; null means "no object" and is not None.
typedef void* NimbalJitPtr;

typedef long long STREAM_SIZE;

struct blockInfo {
    char* buf;
    long long block_size;
    long long data_size;
};

struct blockIndex {
    int blockIndex;
    STREAM_SIZE offset;
};

// A provider of stream blocks; a generated library may hand its own storage to PackTo/UnpackFrom.
class JitStream {
public:
    virtual void Refresh() = 0;
    virtual int BlockNum() = 0;
    virtual blockInfo& GetBlockInfo(int index) = 0;
    virtual bool NewBlock() = 0;
    virtual bool MoveToNextBlock() = 0;
};

// Every slot returning a NimbalJitPtr hands out a new reference (or null); handles passed in are
// borrowed, except a value given to Set on a list or tuple, whose reference the container takes over.
// A slot either succeeds with no interpreter error set or fails with one set. The host handed to
// generated libraries throws a Tavlo::Error (Jit_Object.h) at the failing slot instead.
class JitHost {
public:
    virtual int AddModule(void* context, const char* moduleName) = 0;                       // 0
    virtual void AddFunc(int moduleIndex, void* context, const char* hash,
                         const char* funcName, void* funcPtr) = 0;                          // 1
    virtual void AddClass(int moduleIndex, void* context, const char* hash,
                          const char* className, int propNum, int methodNum,
                          std::vector<std::string>& classMemberNames,
                          std::vector<void*>& classStubFuncs) = 0;                          // 2
    virtual int to_int(NimbalJitPtr pVar) = 0;                                              // 3
    virtual NimbalJitPtr from_int(int val) = 0;                                             // 4
    virtual long long to_longlong(NimbalJitPtr pVar) = 0;                                   // 5
    virtual NimbalJitPtr from_longlong(long long val) = 0;                                  // 6
    virtual float to_float(NimbalJitPtr pVar) = 0;                                          // 7
    virtual NimbalJitPtr from_float(float val) = 0;                                         // 8
    virtual double to_double(NimbalJitPtr pVar) = 0;                                        // 9
    virtual NimbalJitPtr from_double(double val) = 0;                                       // 10
    virtual const char* to_str(NimbalJitPtr pVar) = 0;                                      // 11
    virtual NimbalJitPtr from_str(const char* val) = 0;                                     // 12
    virtual long long GetCount(NimbalJitPtr objs) = 0;                                      // 13
    virtual NimbalJitPtr Get(NimbalJitPtr objs, int idx) = 0;                               // 14
    virtual int Set(NimbalJitPtr objs, int idx, NimbalJitPtr val) = 0;                      // 15
    virtual NimbalJitPtr Get(NimbalJitPtr objs, const char* key) = 0;                       // 16
    virtual bool ContainKey(NimbalJitPtr container, NimbalJitPtr key) = 0;                  // 17
    virtual bool KVSet(NimbalJitPtr container, NimbalJitPtr key, NimbalJitPtr val) = 0;     // 18
    virtual void Free(const char* sz) = 0;                                                  // 19
    virtual int AddRef(NimbalJitPtr obj) = 0;                                               // 20
    virtual void Release(NimbalJitPtr obj) = 0;                                             // 21
    virtual NimbalJitPtr Call(NimbalJitPtr obj, int argNum, NimbalJitPtr* args) = 0;        // 22
    virtual NimbalJitPtr Call(NimbalJitPtr obj, int argNum, NimbalJitPtr* args,
                              NimbalJitPtr kwargs) = 0;                                     // 23
    virtual NimbalJitPtr Call(NimbalJitPtr obj, NimbalJitPtr args, NimbalJitPtr kwargs) = 0; // 24
    virtual NimbalJitPtr NewList(long long size) = 0;                                       // 25
    virtual NimbalJitPtr NewTuple(long long size) = 0;                                      // 26
    virtual NimbalJitPtr NewDict() = 0;                                                     // 27
    virtual NimbalJitPtr NewArray(int nd, unsigned long long* dims, int itemDataType) = 0;  // 28
    virtual void* GetDataPtr(NimbalJitPtr obj) = 0;                                         // 29
    virtual bool GetDataDesc(NimbalJitPtr obj, int& itemDataType, int& itemSize,
                             std::vector<unsigned long long>& dims,
                             std::vector<unsigned long long>& strides) = 0;                 // 30
    virtual NimbalJitPtr Import(const char* key) = 0;                                       // 31
    virtual bool IsNone(NimbalJitPtr obj) = 0;                                              // 32
    virtual bool IsDict(NimbalJitPtr obj) = 0;                                              // 33
    virtual bool IsList(NimbalJitPtr obj) = 0;                                              // 34
    virtual bool IsArray(NimbalJitPtr obj) = 0;                                             // 35
    virtual NimbalJitPtr GetDictKeys(NimbalJitPtr obj) = 0;                                 // 36
    virtual void* GetClassProxyNative(NimbalJitPtr classProxyObj) = 0;                      // 37
    virtual NimbalJitPtr QueryOrCreate(NimbalJitPtr selfofcaller, const char* class_name,
                                       void* pNativeObj) = 0;                               // 38
    virtual const char* GetObjectType(NimbalJitPtr obj) = 0;                                // 39
    virtual NimbalJitPtr GetDictItems(NimbalJitPtr dict) = 0;                               // 40
    virtual bool DictContain(NimbalJitPtr dict, std::string& strKey) = 0;                   // 41
    virtual bool StreamWrite(unsigned long long streamId, char* data, long long size) = 0;  // 42
    virtual bool StreamRead(unsigned long long streamId, char* data, long long size) = 0;   // 43
    virtual bool StreamWriteChar(unsigned long long streamId, char ch) = 0;                 // 44
    virtual bool StreamReadChar(unsigned long long streamId, char& ch) = 0;                 // 45
    virtual bool StreamWriteString(unsigned long long streamId, std::string& str) = 0;      // 46
    virtual bool StreamReadString(unsigned long long streamId, std::string& str) = 0;       // 47
    virtual NimbalJitPtr GetPyNone() = 0;                                                   // 48
    virtual NimbalJitPtr CreateJitObject(void* lib, const char* moduleName,
                                         const char* objTypeName, NimbalJitPtr args) = 0;   // 49
    virtual bool ParseModule(NimbalJitPtr pModule) = 0;                                     // 50
    virtual bool PackTo(NimbalJitPtr obj, JitStream* pStream) = 0;                          // 51
    virtual NimbalJitPtr UnpackFrom(JitStream* pStream) = 0;                                // 52
    virtual NimbalJitPtr Pack(std::vector<void*> objList) = 0;                              // 53
    virtual bool Unpack(NimbalJitPtr byteArray, std::vector<void*>& objList) = 0;           // 54
    virtual NimbalJitPtr CreateByteArray(const char* buf, long long size) = 0;              // 55
    // Exact texts: the bytes of a str (UTF-8), bytes or bytearray, embedded NULs included.
    virtual bool to_string(NimbalJitPtr pVar, std::string& out) = 0;                        // 56
    virtual NimbalJitPtr from_string(const char* data, long long size) = 0;                 // 57
    virtual unsigned long long to_ulonglong(NimbalJitPtr pVar) = 0;                         // 58
    virtual NimbalJitPtr from_ulonglong(unsigned long long val) = 0;                        // 59
    // A list or tuple with the items of any iterable that is not a text.
    virtual NimbalJitPtr AsSequence(NimbalJitPtr obj) = 0;                                  // 60
    // A new set with the items of a list or tuple (empty for null).
    virtual NimbalJitPtr NewSet(NimbalJitPtr items) = 0;                                    // 61
    // The item at idx of a tuple, borrowed for as long as the tuple lives; null, with no error set,
    // for anything else (another container, an index outside the tuple, an empty place).
    virtual NimbalJitPtr Borrow(NimbalJitPtr objs, int idx) = 0;                            // 62
    // The bytes to_string gives, borrowed from the object while it lives unchanged; null, with the
    // error to_string would raise, when there are none.
    virtual const char* Text(NimbalJitPtr pVar, long long& size) = 0;                       // 63
};

// The one host of this process (in the module) or of this library (set by InitJitLib).
extern JitHost* g_pHost;
