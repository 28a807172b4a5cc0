// Tavlo::Object and its companions: reference-owning access to interpreter values through g_pHost.
// Header-only and free of interpreter headers, so generated libraries compile fast and never link it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Jit_Host.h"

#define JIT_EXPORT __attribute__((visibility("default")))

namespace Tavlo {

namespace detail {
// The host's layout (JitHostLayout), asked once: it stays the same for the life of the process.
// Hidden: an exported one would be unique in the process, and a library holding one could never
// be unloaded after a rebuild.
__attribute__((visibility("hidden"))) inline const JitHostLayout* g_hostLayout = nullptr;
__attribute__((always_inline)) inline const JitHostLayout& HostLayout() {
    const JitHostLayout* layout = __atomic_load_n(&g_hostLayout, __ATOMIC_RELAXED);
    if (__builtin_expect(layout == nullptr, 0)) {
        layout = g_pHost->Layout();
        __atomic_store_n(&g_hostLayout, layout, __ATOMIC_RELAXED);
    }
    return *layout;
}

// How this thread may change a reference count itself (JitHostLayout::refStyle): 0 while some
// native body runs without the interpreter lock, when every change goes through the host.
inline long long OwnCountStyle(const JitHostLayout& layout) {
    return __atomic_load_n(layout.unlockedBodies, __ATOMIC_RELAXED) == 0 ? layout.refStyle : 0;
}

// Adds a reference to p (not null), as the interpreter itself would. The count is read and
// written as one pointer-sized integer only, whatever the style.
__attribute__((always_inline)) inline void AddRef(NimbalJitPtr p) {
    long long style = OwnCountStyle(HostLayout());
    if (style == 0) {
        g_pHost->AddRef(p);
        return;
    }
    std::ptrdiff_t* count = (std::ptrdiff_t*)p;
    if (style == 1 || (uint32_t)*count != 0xFFFFFFFFu) ++*count;  // else immortal
}

// Drops a reference to p (not null); the last one goes through the host, which frees p.
__attribute__((always_inline)) inline void Release(NimbalJitPtr p) {
    long long style = OwnCountStyle(HostLayout());
    if (style != 0) {
        std::ptrdiff_t* count = (std::ptrdiff_t*)p;
        std::ptrdiff_t c = *count;
        if (style == 2 && (int32_t)(uint32_t)c < 0) return;  // immortal
        if (c > 1) {
            *count = c - 1;
            return;
        }
    }
    g_pHost->Release(p);
}
}  // namespace detail

enum class Action { None = 0, AddRef = 1, ConvertToPythonObject = 2 };

// What a Tavlo::Error becomes in Python: the interpreter's own error (held by the Error, or still
// set in the interpreter when the Error holds none), or a new exception of that kind.
enum class ErrorKind { Python = 0, Type = 1, Value = 2, Overflow = 3, Index = 4, Key = 5, Runtime = 6 };

// An interpreter error as a C++ exception. Native code may catch it (the error is then dropped) or
// throw one of its own; one that leaves a stub is raised in Python, naming the argument it came from.
class Error : public std::exception {
    NimbalJitPtr m_type = nullptr, m_value = nullptr, m_traceback = nullptr;  // owned
    ErrorKind m_kind;
    std::string m_what;
    std::string m_context;            // where inside a converted value, e.g. "item 2: "
    const void* m_source = nullptr;   // the container whose element failed to convert (identity only)
    int m_index = -1;

    void Drop() {
        for (NimbalJitPtr p : {m_type, m_value, m_traceback})
            if (p) detail::Release(p);
        m_type = m_value = m_traceback = nullptr;
    }

public:
    Error(ErrorKind kind, std::string what) : m_kind(kind), m_what(std::move(what)) {}
    // Takes over the references of an error fetched from the interpreter.
    Error(NimbalJitPtr type, NimbalJitPtr value, NimbalJitPtr traceback, std::string what)
        : m_type(type), m_value(value), m_traceback(traceback), m_kind(ErrorKind::Python),
          m_what(std::move(what)) {}
    // The interpreter's error is set and stays there.
    static Error Pending() { return Error(ErrorKind::Python, "the interpreter raised an error"); }

    Error(const Error& o)
        : m_type(o.m_type), m_value(o.m_value), m_traceback(o.m_traceback), m_kind(o.m_kind),
          m_what(o.m_what), m_context(o.m_context), m_source(o.m_source), m_index(o.m_index) {
        for (NimbalJitPtr p : {m_type, m_value, m_traceback})
            if (p) detail::AddRef(p);
    }
    Error(Error&& o) noexcept
        : m_type(o.m_type), m_value(o.m_value), m_traceback(o.m_traceback), m_kind(o.m_kind),
          m_what(std::move(o.m_what)), m_context(std::move(o.m_context)), m_source(o.m_source),
          m_index(o.m_index) {
        o.m_type = o.m_value = o.m_traceback = nullptr;
    }
    Error& operator=(const Error&) = delete;
    ~Error() override { Drop(); }

    // For an interpreter error: "<type name>: <message>".
    const char* what() const noexcept override { return m_what.c_str(); }
    // Whether this holds an interpreter error of the type named (exactly, not a subclass).
    bool IsA(const char* pythonTypeName) const {
        size_t n = strlen(pythonTypeName);
        return m_type != nullptr && m_what.compare(0, n, pythonTypeName) == 0 &&
               m_what.compare(n, 2, ": ") == 0;
    }
    ErrorKind Kind() const { return m_kind; }
    const std::string& Context() const { return m_context; }
    const void* Source() const { return m_source; }
    int Index() const { return m_index; }

    // Names the place of the failing value inside the value being converted (outermost first).
    void AddContext(const std::string& where) { m_context = where + m_context; }
    void SetSource(const void* container, int index) {
        m_source = container;
        m_index = index;
    }
    // Hands the held interpreter error to the caller, who then owns the references; false when
    // this Error holds none.
    bool Take(NimbalJitPtr& type, NimbalJitPtr& value, NimbalJitPtr& traceback) {
        if (m_type == nullptr) return false;
        type = m_type;
        value = m_value;
        traceback = m_traceback;
        m_type = m_value = m_traceback = nullptr;
        return true;
    }
};

// A handle a host operation returned; null means it failed with the interpreter's error set.
inline NimbalJitPtr Checked(NimbalJitPtr p) {
    if (p == nullptr) throw Error::Pending();
    return p;
}

template <class T> class ObjectRef;
class Object;

namespace detail {
// Reads through the host's layout (JitHostLayout): no host call and no interpreter lock.
inline const char* At(NimbalJitPtr p, long long offset) { return (const char*)p + offset; }
inline bool HasType(const JitHostLayout& layout, NimbalJitPtr p, const void* type) {
    return *(const void* const*)At(p, layout.typeOffset) == type;
}

// Whether objs is a tuple (exactly), whose size and items are read where they are.
__attribute__((always_inline)) inline bool IsTuple(const JitHostLayout& layout, NimbalJitPtr objs) {
    return objs != nullptr && HasType(layout, objs, layout.tupleType);
}
// The item at idx of the tuple objs, borrowed; null for an index outside it.
__attribute__((always_inline)) inline NimbalJitPtr TupleItem(const JitHostLayout& layout, NimbalJitPtr objs,
                                                             int idx) {
    if (idx < 0 || idx >= *(const std::ptrdiff_t*)At(objs, layout.sizeOffset)) return nullptr;
    return ((NimbalJitPtr const*)At(objs, layout.itemsOffset))[idx];
}

// The number of items of objs, read where it is for a tuple; the host counts anything else.
inline long long CountOf(NimbalJitPtr objs) {
    const JitHostLayout& layout = HostLayout();
    if (!IsTuple(layout, objs)) return g_pHost->GetCount(objs);
    return (long long)*(const std::ptrdiff_t*)At(objs, layout.sizeOffset);
}

// The item at idx of a tuple, borrowed, read where it is (what the host's Borrow gives: null for
// an index outside the tuple); the host answers for anything else.
inline NimbalJitPtr BorrowItem(NimbalJitPtr objs, int idx) {
    const JitHostLayout& layout = HostLayout();
    if (!IsTuple(layout, objs)) return g_pHost->Borrow(objs, idx);
    return TupleItem(layout, objs, idx);
}

// The value of an int (exactly, not a bool) of at most one digit, read where it is; false for
// any other value, which the host converts.
__attribute__((always_inline)) inline bool SmallIntOf(const JitHostLayout& layout, NimbalJitPtr p,
                                                      long long& value) {
    if (p == nullptr || layout.intStyle == 0 || !HasType(layout, p, layout.intType)) return false;
    const uint32_t* digit = (const uint32_t*)At(p, layout.digitOffset);
    if (layout.intStyle == 1) {
        std::ptrdiff_t digits = *(const std::ptrdiff_t*)At(p, layout.intTagOffset);  // signed
        if (digits < -1 || digits > 1) return false;
        value = digits == 0 ? 0 : digits * (long long)*digit;  // zero may have no digit
        return true;
    }
    uintptr_t tag = *(const uintptr_t*)At(p, layout.intTagOffset);
    if (tag >= 16) return false;                          // more than one digit
    value = (1 - (long long)(tag & 3)) * (long long)*digit;  // 0 positive, 1 zero, 2 negative
    return true;
}
inline bool SmallIntOf(NimbalJitPtr p, long long& value) { return SmallIntOf(HostLayout(), p, value); }

// Whether v is a value of the integer type T.
template <class T>
bool FitsIn(long long v) {
    if (v < 0) return std::is_signed<T>::value && v >= (long long)std::numeric_limits<T>::min();
    return (unsigned long long)v <= (unsigned long long)std::numeric_limits<T>::max();
}

// A number read in place when the value is one a quick look can take (a float, an int of one
// digit that fits T): true with value set, false (also for null) for the host to convert. It never
// throws and never calls the host. InPlace tells the types it reads.
template <class T>
struct InPlace : std::integral_constant<bool, (std::is_integral<T>::value && !std::is_same<T, bool>::value) ||
                                                  std::is_floating_point<T>::value> {};
template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
__attribute__((always_inline)) inline bool ReadInPlace(const JitHostLayout& layout, NimbalJitPtr p, T& value) {
    long long small;
    if (!SmallIntOf(layout, p, small) || !FitsIn<T>(small)) return false;
    value = (T)small;
    return true;
}
template <class T, typename std::enable_if<std::is_floating_point<T>::value, int>::type = 0>
__attribute__((always_inline)) inline bool ReadInPlace(const JitHostLayout& layout, NimbalJitPtr p, T& value) {
    if (p == nullptr || !HasType(layout, p, layout.floatType)) return false;
    value = (T)*(const double*)At(p, layout.floatValueOffset);
    return true;
}
// The same for the item at idx of objs, when objs is a tuple that has one: a call's argument.
template <class T>
__attribute__((always_inline)) inline bool ReadItemInPlace(NimbalJitPtr objs, int idx, T& value) {
    const JitHostLayout& layout = HostLayout();
    return IsTuple(layout, objs) && ReadInPlace(layout, TupleItem(layout, objs, idx), value);
}

// The value of a float, read where it is; the host converts (or refuses) anything else.
inline double DoubleOf(NimbalJitPtr p) {
    double value;
    if (ReadInPlace(HostLayout(), p, value)) return value;
    return g_pHost->to_double(p);
}

// The native object of an instance of a bound class, read where it is; the host answers for an
// instance of a subclass and for anything else.
inline void* NativeObjectOf(NimbalJitPtr self) {
    const JitHostLayout& layout = HostLayout();
    if (self != nullptr) {
        const char* type = *(const char* const*)At(self, layout.typeOffset);
        if (*(const void* const*)(type + layout.releaseOffset) == layout.proxyRelease)
            return *(void* const*)At(self, layout.nativeOffset);
    }
    return g_pHost->GetClassProxyNative(self);
}

// A heap copy of a text, released with delete[].
inline char* CopyText(const char* text) {
    size_t n = strlen(text) + 1;
    return (char*)memcpy(new char[n], text, n);
}
}  // namespace detail

// Convert<T>::From(handle) gives the T for a borrowed handle, Convert<T>::To(value) a new
// reference for a T; both throw Error when the value does not fit. Types without one do not convert.
template <class T, class Enable = void>
struct Convert;

// Maps (a key_type and a mapped_type: std::map, std::unordered_map, ...) and sets (a key_type
// only: std::set, std::unordered_set, ...), told apart by their member types.
template <class T, class = void> struct HasKeyType : std::false_type {};
template <class T> struct HasKeyType<T, std::void_t<typename T::key_type>> : std::true_type {};
template <class T, class = void> struct HasMappedType : std::false_type {};
template <class T> struct HasMappedType<T, std::void_t<typename T::mapped_type>> : std::true_type {};
template <class T>
struct IsMap : std::integral_constant<bool, HasKeyType<T>::value && HasMappedType<T>::value> {};
template <class T>
struct IsSet : std::integral_constant<bool, HasKeyType<T>::value && !HasMappedType<T>::value> {};

template <class T> struct IsContainer : std::integral_constant<bool, IsMap<T>::value || IsSet<T>::value> {};
template <class T, class A> struct IsContainer<std::vector<T, A>> : std::true_type {};
template <class A, class B> struct IsContainer<std::pair<A, B>> : std::true_type {};
template <class... T> struct IsContainer<std::tuple<T...>> : std::true_type {};

template <class T> class Instance;
}  // namespace Tavlo
// The interpreter's object and type structures, as the module itself names them: a pointer to one
// is a handle, never a native object.
struct _object;
struct _typeobject;
namespace Tavlo {
template <class T, int N = -1> class Array;
template <class T> struct IsSpecialClass : std::false_type {};
template <> struct IsSpecialClass<_object> : std::true_type {};
template <> struct IsSpecialClass<_typeobject> : std::true_type {};
template <class T> struct IsSpecialClass<ObjectRef<T>> : std::true_type {};
template <class T> struct IsSpecialClass<Instance<T>> : std::true_type {};
template <class T, class D> struct IsSpecialClass<std::unique_ptr<T, D>> : std::true_type {};
template <> struct IsSpecialClass<Error> : std::true_type {};
template <class T, int N> struct IsSpecialClass<Array<T, N>> : std::true_type {};
// Views of text: std::string is made from them, so an Object must not convert to one.
template <class C, class Tr> struct IsSpecialClass<std::basic_string_view<C, Tr>> : std::true_type {};

// A class that stands for a class bound by vemo.object: any class that is not one of the values
// above, an Object, a handle wrapper or one of this header's own. Whether it is bound is found out
// when a value of it crosses over, by its name.
template <class T, class U = typename std::remove_cv<T>::type>
struct IsNativeClass
    : std::integral_constant<bool, std::is_class<U>::value && !std::is_base_of<Object, U>::value &&
                                       !IsContainer<U>::value && !std::is_same<U, std::string>::value &&
                                       !IsSpecialClass<U>::value &&
                                       !std::is_convertible<U, NimbalJitPtr>::value> {};
template <class T>
using EnableNativeClass = typename std::enable_if<IsNativeClass<T>::value, int>::type;

namespace detail {
// The name of T as the compiler writes it ("Summary", "geo::Summary"), worked out once per type.
template <class T>
const char* TypeName() {
    static const std::string name = [](std::string text) {
        size_t from = text.find("T = ") + 4, end = text.find(';', from);
        if (end == std::string::npos) end = text.rfind(']');
        return text.substr(from, end - from);
    }(__PRETTY_FUNCTION__);
    return name.c_str();
}
template <class T> NimbalJitPtr AdoptOwned(std::unique_ptr<T> owned);
template <class T> NimbalJitPtr WrapPointer(T* native, bool copyLoose);
template <class U> NimbalJitPtr WrapValue(U&& value);
}  // namespace detail

// The values an Object converts to by value: numbers, bool, std::string and standard containers.
template <class T>
using EnableValue = typename std::enable_if<std::is_arithmetic<T>::value ||
                                                std::is_same<T, std::string>::value ||
                                                IsContainer<T>::value || IsNativeClass<T>::value,
                                            int>::type;
template <class T>
using EnableContainer = typename std::enable_if<IsContainer<T>::value, int>::type;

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
        if (addRef && m_p) detail::AddRef(m_p);
    }

public:
    Object() : m_p(nullptr) {}
    Object(NimbalJitPtr p) : m_p(p) {}  // takes over the caller's reference
    Object(NimbalJitPtr p, bool bAddRef) { Hold(p, bAddRef); }
    Object(NimbalJitPtr p, Action act) { Hold(p, act != Action::None); }
    Object(bool v) : m_p(g_pHost->from_bool(v)) {}
    Object(int v) : m_p(g_pHost->from_int(v)) {}
    Object(unsigned int v) : m_p(g_pHost->from_longlong((long long)v)) {}
    Object(long v) : m_p(g_pHost->from_longlong((long long)v)) {}
    Object(unsigned long v) : m_p(g_pHost->from_ulonglong((unsigned long long)v)) {}
    Object(long long v) : m_p(g_pHost->from_longlong(v)) {}
    Object(unsigned long long v) : m_p(g_pHost->from_ulonglong(v)) {}
    Object(float v) : m_p(g_pHost->from_float(v)) {}
    Object(double v) : m_p(g_pHost->from_double(v)) {}
    Object(const char* s) : m_p(g_pHost->from_str(s)) {}
    Object(const std::string& s) : m_p(g_pHost->from_string(s.data(), (long long)s.size())) {}
    Object(const char* data, long long size) : m_p(g_pHost->CreateByteArray(data, size)) {}
    Object(const Object& o) { Hold(o.m_p, true); }
    Object(Object&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    Object(const ObjectRef<Object>& ref);
    // A list, dict, set or tuple made from a standard container (nested ones included).
    template <class C, EnableContainer<C> = 0>
    Object(const C& container) : m_p(Convert<C>::To(container)) {}
    // An object of a class bound by vemo.object. A value (a result returned by value) moves into
    // a new instance that owns it; std::unique_ptr hands its object over to a new instance. A
    // pointer or reference gives the instance that wraps that object; when none does, inside a
    // method a new instance that does not own it and keeps the method's instance alive, elsewhere
    // None for a pointer and a new instance owning a copy for a reference. A null pointer is None.
    template <class T, EnableNativeClass<T> = 0>
    Object(T* native) : m_p(detail::WrapPointer(native, false)) {}
    template <class U, EnableNativeClass<typename std::decay<U>::type> = 0>
    Object(U&& value) : m_p(detail::WrapValue(std::forward<U>(value))) {}
    template <class T, EnableNativeClass<T> = 0>
    Object(std::unique_ptr<T>&& owned) : m_p(detail::AdoptOwned(std::move(owned))) {}

    ~Object() {
        if (m_p) detail::Release(m_p);
    }

    Object& operator=(const Object& o) {
        if (this != &o && m_p != o.m_p) {
            NimbalJitPtr old = m_p;
            Hold(o.m_p, true);
            if (old) detail::Release(old);
        }
        return *this;
    }
    Object& operator=(Object&& o) noexcept {
        if (this != &o) {
            NimbalJitPtr old = m_p;
            m_p = o.m_p;
            o.m_p = nullptr;
            if (old) detail::Release(old);
        }
        return *this;
    }

    void Empty() {
        if (m_p) detail::Release(m_p);
        m_p = nullptr;
    }

    // The handle, lent: it stays this Object's, valid while the Object holds it.
    NimbalJitPtr ptr() const { return m_p; }
    // Hands the held reference over to the caller, who then owns it; the Object is left empty.
    NimbalJitPtr release() {
        NimbalJitPtr p = m_p;
        m_p = nullptr;
        return p;
    }
    // A temporary hands over its own reference (return Tavlo::Object(value);). Written as a
    // template that only a handle can instantiate, so that no other conversion of a temporary
    // (to bool, int, ...) can pick it.
    template <class H, typename std::enable_if<std::is_same<H, NimbalJitPtr>::value, int>::type = 0>
    operator H() && {
        return release();
    }
    // A named Object gives a new reference and keeps its own, which is what `return obj;` needs
    // in a function returning a handle (C++17 does not move a named object into a plain pointer).
    // The host's slots refuse an Object given this way: they take obj.ptr() or obj.release().
    template <class H, typename std::enable_if<std::is_same<H, NimbalJitPtr>::value, int>::type = 0>
    operator H() & {
        if (m_p) detail::AddRef(m_p);
        return m_p;
    }

    const char* GetType() const { return m_p ? g_pHost->GetObjectType(m_p) : "NULL"; }
    long long GetCount() const { return detail::CountOf(m_p); }
    bool IsNull() const { return m_p == nullptr || g_pHost->IsNone(m_p); }
    bool IsList() const { return m_p != nullptr && g_pHost->IsList(m_p); }
    bool IsDict() const { return m_p != nullptr && g_pHost->IsDict(m_p); }
    bool IsArray() const { return m_p != nullptr && g_pHost->IsArray(m_p); }
    bool ContainKey(const char* key) const {
        Object k(key);
        return g_pHost->ContainKey(m_p, k.m_p);
    }
    char* Data() const { return (char*)g_pHost->GetDataPtr(m_p); }

    // Numbers, bool, std::string and standard containers; throws Error when the value does not fit.
    template <class T, EnableValue<T> = 0>
    operator T() const {
        return Convert<T>::From(m_p);
    }
    // The text of any value: a str as it is, anything else as its repr().
    std::string Repr() const {
        const char* sz = g_pHost->to_str(m_p);
        std::string s(sz ? sz : "");
        g_pHost->Free(sz);
        return s;
    }
    // The native instance behind a class proxy.
    template <class P, EnableNativePtr<P> = 0>
    operator P() const {
        return (P)detail::NativeObjectOf(m_p);
    }

    // The item at i as Python's obj[i] reads it (a dict looks up the key i, None when missing);
    // reading it throws IndexError past the end and TypeError for a value with no items.
    ObjectRef<Object> operator[](int i) const;
    ObjectRef<Object> operator[](const char* key) const;
    ObjectRef<Object> operator[](const std::string& key) const;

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

// One element of a container, made by indexing and resolved within the same expression. It
// borrows the container it indexes, which outlives the expression; a container that was itself
// resolved from an element (obj[0][1]) is owned. A key given as a C text is borrowed like the
// container; one given as std::string is copied.
template <class T>
class ObjectRef {
public:
    enum IndexType { Index = 0, KEY = 1 };

private:
    NimbalJitPtr m_container;
    bool m_owned;
    IndexType m_idxType;
    const char* m_key;   // the key of a KEY element: the caller's text, or m_keyCopy
    char* m_keyCopy;     // a copy of a key given as std::string (a temporary may be gone), owned
    int m_index;

    void Store(const T& value) const {
        NimbalJitPtr container = m_container;
        if (m_idxType == KEY) {
            T key(m_key);
            if (!g_pHost->KVSet(container, key.ptr(), value.ptr())) throw Error::Pending();
        } else if (g_pHost->IsList(container)) {
            if (g_pHost->Set(container, m_index, T(value).release()) != 0) throw Error::Pending();
        } else if (g_pHost->IsDict(container)) {
            if (g_pHost->Set(container, m_index, value.ptr()) != 0) throw Error::Pending();
        } else {
            throw Error(ErrorKind::Type, std::string("expected a list or dict to store an item in, got ") +
                                             (container ? g_pHost->GetObjectType(container) : "NULL"));
        }
    }

public:
    ObjectRef(const T& p, const char* key)
        : m_container(p.ptr()), m_owned(false), m_idxType(KEY), m_key(key), m_keyCopy(nullptr),
          m_index(0) {}
    ObjectRef(const T& p, const std::string& key) : ObjectRef(p, "") {
        m_key = m_keyCopy = detail::CopyText(key.c_str());
    }
    ObjectRef(const T& p, int index)
        : m_container(p.ptr()), m_owned(false), m_idxType(Index), m_key(""), m_keyCopy(nullptr),
          m_index(index) {}
    ObjectRef(T&& p, const char* key) : ObjectRef((const T&)p, key) {
        p.release();
        m_owned = true;
    }
    ObjectRef(T&& p, const std::string& key) : ObjectRef((const T&)p, key) {
        p.release();
        m_owned = true;
    }
    ObjectRef(T&& p, int index) : ObjectRef((const T&)p, index) {
        p.release();
        m_owned = true;
    }
    ObjectRef(const ObjectRef& o)
        : m_container(o.m_container), m_owned(o.m_owned), m_idxType(o.m_idxType), m_key(o.m_key),
          m_keyCopy(o.m_keyCopy ? detail::CopyText(o.m_keyCopy) : nullptr), m_index(o.m_index) {
        if (m_keyCopy) m_key = m_keyCopy;
        if (m_owned && m_container) detail::AddRef(m_container);
    }
    ~ObjectRef() {
        if (m_owned && m_container) detail::Release(m_container);
        delete[] m_keyCopy;
    }

    T Resolve() const {
        if (m_idxType == KEY) return T(g_pHost->Get(m_container, m_key));
        return T(g_pHost->Get(m_container, m_index));
    }

    // The element converted to U; a failure names this element's container and position. A
    // call's number argument that can be read in place is read inline; the rest goes the general
    // way, out of line, given this element's fields by value so that no address of it is taken.
    template <class U>
    __attribute__((always_inline)) U As() const {
        if constexpr (detail::InPlace<U>::value) {
            U value;
            if (m_idxType == Index && detail::ReadItemInPlace(m_container, m_index, value)) return value;
            return OutOfLine<U>(m_container, m_idxType, m_key, m_index);
        } else {
            return Converted<U>();
        }
    }

private:
    // A borrowed element, for a conversion out of line.
    ObjectRef(NimbalJitPtr container, IndexType type, const char* key, int index)
        : m_container(container), m_owned(false), m_idxType(type), m_key(key), m_keyCopy(nullptr),
          m_index(index) {}
    template <class U>
    __attribute__((noinline)) static U OutOfLine(NimbalJitPtr container, IndexType type, const char* key,
                                                 int index) {
        return ObjectRef(container, type, key, index).template Converted<U>();
    }
    template <class U>
    U Converted() const {
        try {
            // A tuple's item (a call's argument) is read where it is, without a reference of its own.
            NimbalJitPtr item = m_idxType == Index ? detail::BorrowItem(m_container, m_index) : nullptr;
            if (item != nullptr) return Convert<U>::From(item);
            T element = Resolve();
            return (U)element;
        } catch (Error& e) {
            e.SetSource(m_container, m_idxType == Index ? m_index : -1);
            throw;
        }
    }

public:
    operator T() const { return Resolve(); }
    template <class U, EnableValue<U> = 0>
    operator U() const {
        return As<U>();
    }
    template <class P, EnableNativePtr<P> = 0>
    operator P() const {
        return (P)Resolve();
    }

    // Stores a value under this key (a dict) or at this position (a list or dict).
    template <class V>
    const ObjectRef& operator=(const V& value) const {
        Store(T(value));
        return *this;
    }
    const ObjectRef& operator=(const ObjectRef& other) const {
        Store(other.Resolve());
        return *this;
    }

    ObjectRef<T> operator[](const char* key) const { return ObjectRef<T>(Resolve(), key); }
    ObjectRef<T> operator[](int index) const { return ObjectRef<T>(Resolve(), index); }
    ObjectRef<T> operator[](const std::string& key) const { return ObjectRef<T>(Resolve(), key); }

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
inline ObjectRef<Object> Object::operator[](const std::string& key) const {
    return ObjectRef<Object>(*this, key);
}

class Dict : public Object {
public:
    Dict() : Object(g_pHost->NewDict()) {}
    Dict(const Object& o) : Object() { *this = o; }
    Dict& operator=(const Object& o) {
        if (o.ptr() && g_pHost->IsDict(o.ptr())) {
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

// ---- conversions between interpreter values and C++ values ------------------------------------

namespace detail {

template <class T>
std::string RangeText() {
    return "[" + std::to_string(std::numeric_limits<T>::min()) + ", " +
           std::to_string(std::numeric_limits<T>::max()) + "]";
}

// One element of a list or tuple converted to T; a failure names the element's position.
template <class T>
T Element(NimbalJitPtr sequence, long long i, const char* what = "item ") {
    Object item(Checked(g_pHost->Get(sequence, (int)i)));
    try {
        return Convert<T>::From(item.ptr());
    } catch (Error& e) {
        e.AddContext(what + std::to_string(i) + ": ");
        throw;
    }
}

// A list or tuple with the items of any iterable value that is not a text.
inline Object Sequence(NimbalJitPtr p) { return Object(Checked(g_pHost->AsSequence(p))); }

// Whether a NumPy type number and item size hold the same numbers as T.
template <class T>
bool SameNumbers(int typeNum, int itemSize) {
    if (itemSize != (int)sizeof(T)) return false;
    if (std::is_floating_point<T>::value) return typeNum == 11 || typeNum == 12;
    if (std::is_signed<T>::value) return typeNum >= 1 && typeNum <= 9 && typeNum % 2 == 1;
    return typeNum >= 2 && typeNum <= 10 && typeNum % 2 == 0;
}

// Turns a number stored in the other byte order into this machine's.
template <class T>
void ReverseBytes(T& value) {
    unsigned char* bytes = (unsigned char*)&value;
    for (size_t i = 0; i < sizeof(T) / 2; i++) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
}

// Copies a one-dimensional NumPy array of the same numbers straight from its buffer, in either
// byte order; false for anything else, which then goes item by item.
template <class T, class A>
typename std::enable_if<std::is_arithmetic<T>::value && !std::is_same<T, bool>::value, bool>::type
FromArray(NimbalJitPtr p, std::vector<T, A>& out) {
    if (g_pHost->IsList(p) || !g_pHost->IsArray(p)) return false;
    int typeNum = -1, itemSize = 0;
    std::vector<unsigned long long> dims, strides;
    if (!g_pHost->GetDataDesc(p, typeNum, itemSize, dims, strides) || dims.size() != 1 ||
        !SameNumbers<T>(typeNum, itemSize))
        return false;
    bool swapped = g_pHost->IsByteSwapped(p);
    const char* data = (const char*)g_pHost->GetDataPtr(p);
    long long stride = (long long)strides[0];
    out.resize((size_t)dims[0]);
    for (size_t i = 0; i < out.size(); i++) memcpy(&out[i], data + (long long)i * stride, sizeof(T));
    if (swapped)
        for (T& value : out) ReverseBytes(value);
    return true;
}
template <class T, class A>
typename std::enable_if<!std::is_arithmetic<T>::value || std::is_same<T, bool>::value, bool>::type
FromArray(NimbalJitPtr, std::vector<T, A>&) {
    return false;
}

// Containers read item by item from any iterable value.
template <class C, class Add>
C FromItems(NimbalJitPtr p, Add add) {
    Object seq = Sequence(p);
    long long n = g_pHost->GetCount(seq.ptr());
    C out;
    for (long long i = 0; i < n; i++) add(out, Element<typename C::value_type>(seq.ptr(), i));
    return out;
}

template <class M>
M MapFrom(NimbalJitPtr p) {
    Object items(Checked(g_pHost->GetDictItems(p)));
    long long n = g_pHost->GetCount(items.ptr());
    M out;
    for (long long i = 0; i < n; i++) {
        Object entry(Checked(g_pHost->Get(items.ptr(), (int)i)));
        const char* part = "key of entry ";
        try {
            auto key = Convert<typename M::key_type>::From(Object(Checked(g_pHost->Get(entry.ptr(), 0))).ptr());
            part = "value of entry ";
            out.emplace(std::move(key), Convert<typename M::mapped_type>::From(
                                            Object(Checked(g_pHost->Get(entry.ptr(), 1))).ptr()));
        } catch (Error& e) {
            e.AddContext(part + std::to_string(i) + ": ");
            throw;
        }
    }
    return out;
}

template <class C>
NimbalJitPtr ListOf(const C& items) {
    Object list(Checked(g_pHost->NewList((long long)items.size())));
    int i = 0;
    for (const auto& item : items) {
        // the list takes over the new reference, also when storing fails
        if (g_pHost->Set(list.ptr(), i++, Convert<typename C::value_type>::To(item)) != 0)
            throw Error::Pending();
    }
    return list.release();
}

template <class M>
NimbalJitPtr DictOf(const M& entries) {
    Object dict(Checked(g_pHost->NewDict()));
    for (const auto& kv : entries) {
        Object key(Convert<typename M::key_type>::To(kv.first));
        Object value(Convert<typename M::mapped_type>::To(kv.second));
        if (!g_pHost->KVSet(dict.ptr(), key.ptr(), value.ptr())) throw Error::Pending();
    }
    return dict.release();
}

template <class C>
NimbalJitPtr SetOf(const C& items) {
    Object list(ListOf(items));
    return Checked(g_pHost->NewSet(list.ptr()));
}

// Tuples and pairs: a sequence of exactly N items, item i converted to element i.
template <class Tup, size_t... I>
Tup TupleFrom(NimbalJitPtr p, std::index_sequence<I...>) {
    Object seq = Sequence(p);
    long long n = g_pHost->GetCount(seq.ptr());
    if (n != (long long)sizeof...(I))
        throw Error(ErrorKind::Type, "expected a sequence of " + std::to_string(sizeof...(I)) +
                                         " items, got " + std::to_string(n));
    return Tup{Element<typename std::tuple_element<I, Tup>::type>(seq.ptr(), (long long)I)...};
}

template <class Tup, size_t... I>
NimbalJitPtr TupleOf(const Tup& values, std::index_sequence<I...>) {
    Object tuple(Checked(g_pHost->NewTuple((long long)sizeof...(I))));
    int rc[] = {0, g_pHost->Set(tuple.ptr(), (int)I,
                                Convert<typename std::tuple_element<I, Tup>::type>::To(
                                    std::get<I>(values)))...};
    for (int r : rc)
        if (r != 0) throw Error::Pending();
    return tuple.release();
}

}  // namespace detail

// Integers of every size: a value outside the type's range raises OverflowError.
template <class T>
struct Convert<T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value>::type> {
    static T From(NimbalJitPtr p) {
        T value;
        if (detail::ReadInPlace(detail::HostLayout(), p, value)) return value;
        if (std::is_same<T, int>::value) return (T)g_pHost->to_int(p);
        if (std::is_signed<T>::value) {
            long long v = g_pHost->to_longlong(p);
            if (v < (long long)std::numeric_limits<T>::min() || v > (long long)std::numeric_limits<T>::max())
                throw Error(ErrorKind::Overflow, "expected an int in " + detail::RangeText<T>() +
                                                     ", got " + std::to_string(v));
            return (T)v;
        }
        if (sizeof(T) < sizeof(long long)) {  // read signed, so that a negative value names T's range
            long long v = g_pHost->to_longlong(p);
            if (v < 0 || v > (long long)std::numeric_limits<T>::max())
                throw Error(ErrorKind::Overflow, "expected an int in " + detail::RangeText<T>() +
                                                     ", got " + std::to_string(v));
            return (T)v;
        }
        unsigned long long v = g_pHost->to_ulonglong(p);
        if (v > (unsigned long long)std::numeric_limits<T>::max())
            throw Error(ErrorKind::Overflow,
                        "expected an int in " + detail::RangeText<T>() + ", got " + std::to_string(v));
        return (T)v;
    }
    static NimbalJitPtr To(T v) {
        if (std::is_signed<T>::value) return Checked(g_pHost->from_longlong((long long)v));
        return Checked(g_pHost->from_ulonglong((unsigned long long)v));
    }
};

// A bool is read from any integer or a NumPy bool and reaches Python as True or False.
template <>
struct Convert<bool> {
    static bool From(NimbalJitPtr p) {
        long long small;
        if (detail::SmallIntOf(p, small)) return small != 0;
        try {
            return g_pHost->to_longlong(p) != 0;
        } catch (Error& e) {
            const char* type = g_pHost->GetObjectType(p);
            if (strncmp(type, "numpy.bool", 10) == 0) return g_pHost->to_double(p) != 0;
            if (e.IsA("OverflowError")) return true;  // too large to be 0
            if (e.IsA("TypeError")) throw Error(ErrorKind::Type, std::string("expected bool, got ") + type);
            throw;
        }
    }
    static NimbalJitPtr To(bool v) { return Checked(g_pHost->from_bool(v)); }
};

template <class T>
struct Convert<T, typename std::enable_if<std::is_floating_point<T>::value>::type> {
    static T From(NimbalJitPtr p) { return (T)detail::DoubleOf(p); }
    static NimbalJitPtr To(T v) { return Checked(g_pHost->from_double((double)v)); }
};

// The exact bytes of a str (UTF-8), bytes or bytearray; anything else raises TypeError.
template <>
struct Convert<std::string> {
    static std::string From(NimbalJitPtr p) {
        long long size = 0;
        const char* data = g_pHost->Text(p, size);
        if (data == nullptr) throw Error::Pending();
        return std::string(data, (size_t)size);
    }
    static NimbalJitPtr To(const std::string& s) {
        return Checked(g_pHost->from_string(s.data(), (long long)s.size()));
    }
};

template <>
struct Convert<const char*> {
    static NimbalJitPtr To(const char* s) { return Checked(g_pHost->from_str(s)); }
};

template <class T>
struct Convert<T, typename std::enable_if<std::is_base_of<Object, T>::value>::type> {
    static T From(NimbalJitPtr p) { return T(Object(p, true)); }
    static NimbalJitPtr To(const T& o) { return T(o).release(); }
};

template <class T, class A>
struct Convert<std::vector<T, A>> {
    static std::vector<T, A> From(NimbalJitPtr p) {
        std::vector<T, A> out;
        if (detail::FromArray(p, out)) return out;
        return detail::FromItems<std::vector<T, A>>(
            p, [](std::vector<T, A>& v, T&& item) { v.push_back(std::move(item)); });
    }
    static NimbalJitPtr To(const std::vector<T, A>& v) { return detail::ListOf(v); }
};

template <class M>
struct Convert<M, typename std::enable_if<IsMap<M>::value>::type> {
    static M From(NimbalJitPtr p) { return detail::MapFrom<M>(p); }
    static NimbalJitPtr To(const M& m) { return detail::DictOf(m); }
};

template <class S>
struct Convert<S, typename std::enable_if<IsSet<S>::value>::type> {
    static S From(NimbalJitPtr p) {
        return detail::FromItems<S>(
            p, [](S& s, typename S::value_type&& item) { s.insert(std::move(item)); });
    }
    static NimbalJitPtr To(const S& s) { return detail::SetOf(s); }
};

template <class A, class B>
struct Convert<std::pair<A, B>> {
    static std::pair<A, B> From(NimbalJitPtr p) {
        return detail::TupleFrom<std::pair<A, B>>(p, std::make_index_sequence<2>());
    }
    static NimbalJitPtr To(const std::pair<A, B>& v) {
        return detail::TupleOf(v, std::make_index_sequence<2>());
    }
};

template <class... T>
struct Convert<std::tuple<T...>> {
    static std::tuple<T...> From(NimbalJitPtr p) {
        return detail::TupleFrom<std::tuple<T...>>(p, std::index_sequence_for<T...>());
    }
    static NimbalJitPtr To(const std::tuple<T...>& v) {
        return detail::TupleOf(v, std::index_sequence_for<T...>());
    }
};

// The native instance of type T held by a class proxy; code tells which member the stub serves.
template <class T>
class Native {
    T* m_native;

public:
    explicit Native(NimbalJitPtr self, unsigned int code = 0)
        : m_native((T*)detail::NativeObjectOf(self)) {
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

namespace detail {
template <class T>
NimbalJitPtr AdoptOwned(std::unique_ptr<T> owned) {
    if (!owned) return g_pHost->GetPyNone();
    typedef typename std::remove_cv<T>::type Plain;
    NimbalJitPtr instance =
        Checked(g_pHost->AdoptNative(TypeName<Plain>(), (void*)const_cast<Plain*>(owned.get())));
    owned.release();  // the instance owns it now
    return instance;
}

template <class T>
NimbalJitPtr WrapPointer(T* native, bool copyLoose) {
    typedef typename std::remove_cv<T>::type Plain;
    if (native == nullptr) return g_pHost->GetPyNone();
    NimbalJitPtr found =
        Checked(g_pHost->WrapNative(TypeName<Plain>(), (void*)const_cast<Plain*>(native)));
    if constexpr (std::is_copy_constructible<Plain>::value) {
        if (copyLoose && g_pHost->IsNone(found)) {
            Release(found);
            return AdoptOwned(std::unique_ptr<Plain>(new Plain(*native)));
        }
    }
    return found;
}

template <class U>
NimbalJitPtr WrapValue(U&& value) {
    typedef typename std::decay<U>::type Plain;
    if constexpr (std::is_lvalue_reference<U>::value)
        return WrapPointer(&value, true);
    else
        return AdoptOwned(std::unique_ptr<Plain>(new Plain(std::move(value))));
}

// The native object of an instance of T's class; None gives null.
template <class T>
T* NativeOf(NimbalJitPtr instance) {
    return (T*)g_pHost->NativeOf(instance, TypeName<T>());  // the library's host throws its errors
}
}  // namespace detail

// A class bound by vemo.object passes by value as a copy of the instance's native object and comes
// back as a new instance owning a copy.
template <class T>
struct Convert<T, typename std::enable_if<IsNativeClass<T>::value>::type> {
    static T From(NimbalJitPtr p) {
        T* native = detail::NativeOf<T>(p);
        if (native == nullptr)
            throw Error(ErrorKind::Type, std::string("expected ") + detail::TypeName<T>() + ", got None");
        return *native;
    }
    static NimbalJitPtr To(const T& v) { return detail::AdoptOwned(std::unique_ptr<T>(new T(v))); }
};

// An argument of a bound class as a native parameter takes it: T*, T& or const T& (the
// instance's own object) or T (a copy). None is a null pointer, and refused for the others.
template <class T>
class Instance {
    T* m_native;

public:
    Instance(const ObjectRef<Object>& element) : m_native(nullptr) {
        Object value(element);
        m_native = detail::NativeOf<T>(value.ptr());
    }
    Instance(const Object& value) : m_native(detail::NativeOf<T>(value.ptr())) {}
    operator T*() const { return m_native; }
    operator T&() const {
        if (m_native == nullptr)
            throw Error(ErrorKind::Type, std::string("expected ") + detail::TypeName<T>() + ", got None");
        return *m_native;
    }
};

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
    // The bytes of the record not read yet (0 while writing, -1 when the stream is gone). A method
    // reading a count bounds it by these before it reserves room for that many items.
    long long Remaining() const { return g_pHost->StreamRemaining(m_id); }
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
               g_pHost->PackTo(value.ptr(), (JitStream*)(uintptr_t)m_id);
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

// ---- typed array views ---------------------------------------------------------------------------

namespace detail {
// The kind of items T stands for in an array: 'f' floating, 'b' bool, 'i' signed, 'u' unsigned.
template <class T>
constexpr char ItemKind() {
    static_assert(std::is_arithmetic<T>::value, "an Array holds numbers or bools");
    return std::is_same<T, bool>::value ? 'b'
           : std::is_floating_point<T>::value ? 'f'
           : std::is_signed<T>::value ? 'i'
                                      : 'u';
}
}  // namespace detail

// A typed view of an array's memory: a NumPy array (or any buffer) whose items are exactly T, in N
// dimensions (any number when N is -1). Writes through it land in the caller's array; a const T
// only reads, and so also takes read-only arrays. Element access honours the strides, so views,
// Fortran order and negative steps read right. Made from extents, it is a new zero-filled NumPy
// array in C order, which reaches Python as it is when returned.
template <class T, int N>
class Array {
    using Item = typename std::remove_const<T>::type;
    static constexpr int kInline = N >= 0 ? (N > 0 ? N : 1) : 8;

    Object m_owner;  // keeps the memory alive: the array itself, or a view of another buffer
    T* m_data = nullptr;
    int m_ndim = 0;
    long long m_shape[kInline] = {};
    long long m_strides[kInline] = {};  // in items
    std::vector<long long> m_more;      // extents then strides, beyond kInline dimensions

    void Attach(NimbalJitPtr p) {
        void* data = nullptr;
        m_owner = Object(Checked(g_pHost->ArrayView(p, detail::ItemKind<Item>(), (int)sizeof(Item), N,
                                                    !std::is_const<T>::value, data, m_ndim,
                                                    m_shape, m_strides, kInline)));
        if (m_ndim > kInline) {  // only for an Array of any dimension count
            m_more.resize(2 * (size_t)m_ndim);
            m_owner = Object(Checked(g_pHost->ArrayView(
                p, detail::ItemKind<Item>(), (int)sizeof(Item), N, !std::is_const<T>::value, data,
                m_ndim, m_more.data(), m_more.data() + m_ndim, m_ndim)));
        }
        m_data = (T*)data;
    }
    void Make(const long long* shape, size_t n) {
        if (N >= 0 && n != (size_t)N)
            throw Error(ErrorKind::Value, "an Array of " + std::to_string(N) + " dimensions takes " +
                                              std::to_string(N) + " extents, got " + std::to_string(n));
        Object made(Checked(g_pHost->NewZeroArray(detail::ItemKind<Item>(), (int)sizeof(Item), (int)n, shape)));
        Attach(made.ptr());
    }
    const long long* Shapes() const { return m_ndim <= kInline ? m_shape : m_more.data(); }
    const long long* Strides() const {
        return m_ndim <= kInline ? m_strides : m_more.data() + m_ndim;
    }
    void Check(int axis, long long i) const {
        if (axis >= m_ndim || i < 0 || i >= Shapes()[axis])
            throw Error(ErrorKind::Index, "index " + std::to_string(i) + " out of range for axis " +
                                              std::to_string(axis) + " of " + std::to_string(m_ndim));
    }
    template <class... I>
    long long Offset(I... index) const {
        const long long* strides = Strides();
        long long at[] = {0, (long long)index...};
#ifdef TAVLO_DEBUG
        if ((int)sizeof...(I) != m_ndim)
            throw Error(ErrorKind::Index, "an array of " + std::to_string(m_ndim) +
                                              " dimensions takes as many indexes, got " +
                                              std::to_string(sizeof...(I)));
        for (int k = 0; k < (int)sizeof...(I); k++) Check(k, at[k + 1]);
#endif
        long long offset = 0;
        for (int k = 0; k < (int)sizeof...(I); k++) offset += at[k + 1] * strides[k];
        return offset;
    }

public:
    Array() = default;
    // A view of a value; TypeError or ValueError when it does not fit.
    explicit Array(const Object& value) { Attach(value.ptr()); }
    // A view of a borrowed handle.
    static Array Of(NimbalJitPtr value) {
        Array a;
        a.Attach(value);
        return a;
    }
    // An argument of a call: a failure names the argument.
    Array(const ObjectRef<Object>& element) : Array(element.template As<Array>()) {}
    // A new zero-filled array with these extents.
    Array(std::initializer_list<long long> shape) { Make(shape.begin(), shape.size()); }
    explicit Array(const std::vector<long long>& shape) { Make(shape.data(), shape.size()); }

    int ndim() const { return m_ndim; }
    long long shape(int axis) const { return Shapes()[axis]; }
    long long stride(int axis) const { return Strides()[axis]; }
    long long size() const {
        long long n = 1;
        for (int k = 0; k < m_ndim; k++) n *= Shapes()[k];
        return n;
    }
    T* data() const { return m_data; }
    // Whether the items lie one after the other in C order.
    bool is_contiguous() const {
        long long step = 1;
        for (int k = m_ndim - 1; k >= 0; k--) {
            if (Shapes()[k] != 1 && Strides()[k] != step) return false;
            step *= Shapes()[k];
        }
        return true;
    }
    template <class... I>
    T& operator()(I... index) const {
        static_assert(N < 0 || (int)sizeof...(I) == N, "an Array<T, N> takes N indexes");
        return m_data[Offset(index...)];
    }

    // The array as an interpreter value: a new reference from a named Array, the Array's own
    // from a temporary (return out;).
    operator Object() const& { return m_owner; }
    operator Object() && { return std::move(m_owner); }
    const Object& object() const { return m_owner; }
};

template <class T, int N>
struct Convert<Array<T, N>> {
    static Array<T, N> From(NimbalJitPtr p) { return Array<T, N>::Of(p); }
    static NimbalJitPtr To(const Array<T, N>& a) { return Object(a.object()).release(); }
};

// The interpreter lock let go for the rest of a native body's scope; every host operation made in
// between takes it for its own duration.
class Unlocked {
public:
    Unlocked() { g_pHost->ReleaseLock(); }
    ~Unlocked() { g_pHost->TakeLock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
};

}  // namespace Tavlo
