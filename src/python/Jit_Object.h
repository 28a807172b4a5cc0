// Tavlo::Object and its companions: reference-owning access to interpreter values through g_pHost.
// Header-only and free of interpreter headers, so generated libraries compile fast and never link it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "Jit_Host.h"

#define JIT_EXPORT __attribute__((visibility("default")))

namespace Tavlo {

enum class Action { None = 0, AddRef = 1, ConvertToPythonObject = 2 };

template <class T> class ObjectRef;

// A pointer type that converts from an element by taking the native instance behind a class proxy.
// Text pointers are left out so that std::string keeps one way to be made from an element.
template <class P>
using EnableNativePtr = typename std::enable_if<
    std::is_pointer<P>::value && !std::is_void<typename std::remove_pointer<P>::type>::value &&
        !std::is_same<typename std::remove_cv<typename std::remove_pointer<P>::type>::type,
                      char>::value,
    int>::type;

// Holds null or exactly one reference; the same size and layout as one handle.
class Object {
protected:
    NimbalJitPtr m_p;

    void Hold(NimbalJitPtr p, bool addRef) {
        m_p = p;
        if (addRef && m_p) g_pHost->AddRef(m_p);
    }

public:
    Object() : m_p(nullptr) {}
    Object(NimbalJitPtr p) : m_p(p) {}  // takes over the caller's reference
    Object(NimbalJitPtr p, bool bAddRef) { Hold(p, bAddRef); }
    Object(NimbalJitPtr p, Action act) { Hold(p, act != Action::None); }
    Object(int v) : m_p(g_pHost->from_int(v)) {}
    Object(unsigned int v) : m_p(g_pHost->from_longlong((long long)v)) {}
    Object(long v) : m_p(g_pHost->from_longlong((long long)v)) {}
    Object(unsigned long v) : m_p(g_pHost->from_longlong((long long)v)) {}
    Object(long long v) : m_p(g_pHost->from_longlong(v)) {}
    Object(unsigned long long v) : m_p(g_pHost->from_longlong((long long)v)) {}
    Object(float v) : m_p(g_pHost->from_float(v)) {}
    Object(double v) : m_p(g_pHost->from_double(v)) {}
    Object(const char* s) : m_p(g_pHost->from_str(s)) {}
    Object(const std::string& s) : m_p(g_pHost->from_str(s.c_str())) {}
    Object(const char* data, long long size) : m_p(g_pHost->CreateByteArray(data, size)) {}
    Object(const Object& o) { Hold(o.m_p, true); }
    Object(Object&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    Object(const ObjectRef<Object>& ref);

    template <class T>
    Object(const std::vector<T>& li) : m_p(g_pHost->NewList((long long)li.size())) {
        for (size_t i = 0; i < li.size(); i++) {
            Object item(li[i]);
            g_pHost->Set(m_p, (int)i, (NimbalJitPtr)item);  // the list takes the new reference
        }
    }

    template <class K, class V>
    Object(const std::map<K, V>& kvMap) : m_p(g_pHost->NewDict()) {
        for (auto& kv : kvMap) {
            Object key(kv.first);
            Object val(kv.second);
            g_pHost->KVSet(m_p, key.m_p, val.m_p);
        }
    }

    ~Object() {
        if (m_p) g_pHost->Release(m_p);
    }

    Object& operator=(const Object& o) {
        if (this != &o && m_p != o.m_p) {
            NimbalJitPtr old = m_p;
            Hold(o.m_p, true);
            if (old) g_pHost->Release(old);
        }
        return *this;
    }
    Object& operator=(Object&& o) noexcept {
        if (this != &o) {
            NimbalJitPtr old = m_p;
            m_p = o.m_p;
            o.m_p = nullptr;
            if (old) g_pHost->Release(old);
        }
        return *this;
    }

    void Empty() {
        if (m_p) g_pHost->Release(m_p);
        m_p = nullptr;
    }

    // Hands out a new reference, which the receiver owns.
    operator NimbalJitPtr() const {
        if (m_p) g_pHost->AddRef(m_p);
        return m_p;
    }
    void* ref() const { return m_p; }

    const char* GetType() const { return m_p ? g_pHost->GetObjectType(m_p) : "NULL"; }
    long long GetCount() const { return g_pHost->GetCount(m_p); }
    bool IsNull() const { return m_p == nullptr || g_pHost->IsNone(m_p); }
    bool IsList() const { return m_p != nullptr && g_pHost->IsList(m_p); }
    bool IsDict() const { return m_p != nullptr && g_pHost->IsDict(m_p); }
    bool IsArray() const { return m_p != nullptr && g_pHost->IsArray(m_p); }
    bool ContainKey(const char* key) const {
        Object k(key);
        return g_pHost->ContainKey(m_p, k.m_p);
    }
    char* Data() const { return (char*)g_pHost->GetDataPtr(m_p); }

    operator int() const { return g_pHost->to_int(m_p); }
    operator long() const { return (long)g_pHost->to_longlong(m_p); }
    operator unsigned long() const { return (unsigned long)g_pHost->to_longlong(m_p); }
    operator long long() const { return g_pHost->to_longlong(m_p); }
    operator unsigned long long() const { return (unsigned long long)g_pHost->to_longlong(m_p); }
    operator float() const { return g_pHost->to_float(m_p); }
    operator double() const { return g_pHost->to_double(m_p); }
    operator bool() const { return g_pHost->to_int(m_p) != 0; }
    operator std::string() const {
        const char* sz = g_pHost->to_str(m_p);
        std::string s(sz ? sz : "");
        g_pHost->Free(sz);
        return s;
    }
    // The native instance behind a class proxy.
    template <class P, EnableNativePtr<P> = 0>
    operator P() const {
        return (P)g_pHost->GetClassProxyNative(m_p);
    }

    ObjectRef<Object> operator[](int i) const;
    ObjectRef<Object> operator[](const char* key) const;

    Object Call(int size, NimbalJitPtr* ptrs) const { return Object(g_pHost->Call(m_p, size, ptrs)); }
    Object Call(int size, NimbalJitPtr* ptrs, NimbalJitPtr kwargs) const {
        return Object(g_pHost->Call(m_p, size, ptrs, kwargs));
    }
    Object Call(NimbalJitPtr args, NimbalJitPtr kwargs) const {
        return Object(g_pHost->Call(m_p, args, kwargs));
    }
    Object operator()() const { return Call(0, nullptr); }
    template <class... Args>
    Object operator()(Args... args) const {
        Object objs[sizeof...(Args)] = {Object(args)...};
        return Call((int)sizeof...(Args), reinterpret_cast<NimbalJitPtr*>(objs));
    }

    static Object Import(const char* moduleName) { return Object(g_pHost->Import(moduleName)); }
    static Object CreateJitObject(void* lib, const char* moduleName, const char* objTypeName,
                                  NimbalJitPtr args) {
        return Object(g_pHost->CreateJitObject(lib, moduleName, objTypeName, args));
    }

    // This Object becomes a bytearray holding the packed values.
    bool Pack(std::vector<void*>& objList) {
        Empty();
        m_p = g_pHost->Pack(objList);
        return m_p != nullptr;
    }
    // Decodes the bytearray held by this Object; every handle in objList is a new reference.
    bool Unpack(std::vector<void*>& objList) const { return g_pHost->Unpack(m_p, objList); }
    bool PackTo(JitStream* pStream) const { return g_pHost->PackTo(m_p, pStream); }
    bool UnpackFrom(JitStream* pStream) {
        Empty();
        m_p = g_pHost->UnpackFrom(pStream);
        return m_p != nullptr;
    }
};

static_assert(sizeof(Object) == sizeof(NimbalJitPtr), "an Object must be exactly one handle");

// One element of a container, made by indexing and resolved within the same expression.
template <class T>
class ObjectRef {
public:
    enum IndexType { Index = 0, KEY = 1 };

private:
    T m_p;
    IndexType m_idxType;
    std::string m_key;
    int m_index;

public:
    ObjectRef(T p, const char* key) : m_p(p), m_idxType(KEY), m_key(key), m_index(0) {}
    ObjectRef(T p, int index) : m_p(p), m_idxType(Index), m_index(index) {}

    T Resolve() const {
        if (m_idxType == KEY) return T(g_pHost->Get(m_p.ref(), m_key.c_str()));
        return T(g_pHost->Get(m_p.ref(), m_index));
    }

    operator T() const { return Resolve(); }
    operator int() const { return (int)Resolve(); }
    operator long() const { return (long)Resolve(); }
    operator unsigned long() const { return (unsigned long)Resolve(); }
    operator long long() const { return (long long)Resolve(); }
    operator unsigned long long() const { return (unsigned long long)Resolve(); }
    operator float() const { return (float)Resolve(); }
    operator double() const { return (double)Resolve(); }
    operator bool() const { return (bool)Resolve(); }
    operator std::string() const { return (std::string)Resolve(); }
    template <class P, EnableNativePtr<P> = 0>
    operator P() const {
        return (P)Resolve();
    }

    ObjectRef<T> operator[](const char* key) const { return ObjectRef<T>(Resolve(), key); }
    ObjectRef<T> operator[](int index) const { return ObjectRef<T>(Resolve(), index); }

    T operator()() const { return Resolve().Call(0, nullptr); }
    template <class... Args>
    T operator()(Args... args) const {
        return Resolve()(args...);
    }
};

inline Object::Object(const ObjectRef<Object>& ref) : m_p(nullptr) {
    Object o = ref.Resolve();
    m_p = o.m_p;
    o.m_p = nullptr;
}
inline ObjectRef<Object> Object::operator[](int i) const { return ObjectRef<Object>(*this, i); }
inline ObjectRef<Object> Object::operator[](const char* key) const {
    return ObjectRef<Object>(*this, key);
}

class Dict : public Object {
public:
    Dict() : Object(g_pHost->NewDict()) {}
    Dict(const Object& o) : Object() { *this = o; }
    Dict& operator=(const Object& o) {
        if (o.ref() && g_pHost->IsDict(o.ref())) {
            Object::operator=(o);
        } else {
            Empty();
        }
        return *this;
    }
    bool Contain(const char* key) const {
        std::string k(key);
        return m_p != nullptr && g_pHost->DictContain(m_p, k);
    }
    Object Keys() const { return Object(g_pHost->GetDictKeys(m_p)); }
    Object ToList() const { return Object(g_pHost->GetDictItems(m_p)); }
};

class Tuple : public Object {
public:
    Tuple() : Object(g_pHost->NewTuple(0)) {}
    explicit Tuple(long long size) : Object(g_pHost->NewTuple(size)) {}
    Tuple(const Tuple& o) : Object(o) {}
    Tuple& operator=(const Tuple& o) {
        Object::operator=(o);
        return *this;
    }
};

// The native instance of type T held by a class proxy; code tells which member the stub serves.
template <class T>
class Native {
    T* m_native;

public:
    explicit Native(NimbalJitPtr self, unsigned int code = 0)
        : m_native((T*)g_pHost->GetClassProxyNative(self)) {
        (void)code;
    }
    T* Get() const { return m_native; }
};

// A new reference to the proxy that wraps pNativeObj, or to None when no proxy wraps it.
template <class T, bool TakeOwnership>
inline NimbalJitPtr Extract(NimbalJitPtr self, const char* className, T* pNativeObj) {
    NimbalJitPtr proxy = g_pHost->QueryOrCreate(self, className, (void*)pNativeObj);
    return proxy ? proxy : g_pHost->GetPyNone();
}

inline NimbalJitPtr None() { return g_pHost->GetPyNone(); }

// The stream a native serialize(streamId, reading) method is handed, reached by its id. Every call
// returns false when the stream cannot take or give what was asked (the end of the record, or an id
// whose stream is gone). Reads are bounded by the record: what the method leaves unread is skipped.
class Stream {
    unsigned long long m_id;

public:
    explicit Stream(unsigned long long streamId) : m_id(streamId) {}

    bool Write(const void* data, long long size) const {
        return g_pHost->StreamWrite(m_id, (char*)data, size);
    }
    bool Read(void* data, long long size) const {
        return g_pHost->StreamRead(m_id, (char*)data, size);
    }
    // The bytes of a plain value such as a double or an int.
    template <class T>
    bool Write(const T& value) const {
        static_assert(std::is_trivially_copyable<T>::value, "Write(value) takes plain data");
        return Write(&value, (long long)sizeof(T));
    }
    template <class T>
    bool Read(T& value) const {
        static_assert(std::is_trivially_copyable<T>::value, "Read(value) takes plain data");
        return Read(&value, (long long)sizeof(T));
    }
    bool WriteChar(char c) const { return g_pHost->StreamWriteChar(m_id, c); }
    bool ReadChar(char& c) const { return g_pHost->StreamReadChar(m_id, c); }
    // Text and its terminating NUL; the text must not hold a NUL itself.
    bool WriteString(const std::string& text) const {
        std::string copy(text);
        return g_pHost->StreamWriteString(m_id, copy);
    }
    // Replaces text by the characters up to the next NUL.
    bool ReadString(std::string& text) const {
        text.clear();
        return g_pHost->StreamReadString(m_id, text);
    }
    // A whole interpreter value in the Pack format, in the same stream. The stream is first asked
    // for nothing, which fails only when it is gone, so its id is never taken for a provider.
    bool WriteObject(const Object& value) const {
        return g_pHost->StreamWrite(m_id, nullptr, 0) &&
               g_pHost->PackTo(value.ref(), (JitStream*)(uintptr_t)m_id);
    }
    // The next packed value; false, with value left as it was, for None or when none can be read.
    bool ReadObject(Object& value) const {
        Object read;
        if (!g_pHost->StreamRead(m_id, nullptr, 0) ||
            !read.UnpackFrom((JitStream*)(uintptr_t)m_id))
            return false;
        value = std::move(read);
        return true;
    }
};

}  // namespace Tavlo
