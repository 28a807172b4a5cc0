// The host interface shared with generated libraries: the object handle, the block-stream types and
// the JitHost slot table. The slot order is the binary contract with every generated library.
#pragma once

#include <string>
#include <type_traits>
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

// Where the interpreter the host runs keeps what the hottest conversions read: a library reads
// an argument's item, a float's value and the native object of a bound class's instance itself,
// without a host call and without the interpreter's headers. Reading is safe without the
// interpreter lock (the caller holds what is read, and none of it changes while it is held).
struct JitHostLayout {
    const void* tupleType;       // the type object of tuple (exactly; subclasses are not it)
    const void* floatType;       // the type object of float
    long long typeOffset;        // of an object's type pointer
    long long sizeOffset;        // of a tuple's item count, a pointer-sized signed integer
    long long itemsOffset;       // of a tuple's first item pointer
    long long floatValueOffset;  // of a float's double
    // An instance of a bound class itself (not of a subclass) is one whose type has proxyRelease
    // at releaseOffset; its native object pointer is at nativeOffset.
    long long releaseOffset;
    const void* proxyRelease;
    long long nativeOffset;
    // Reference counts, kept at the start of every object. While no native body runs without the
    // interpreter lock (*unlockedBodies is 0), the thread that runs library code holds the lock and
    // may change a count itself, as refStyle says: 0 never (every change goes through the host),
    // 1 a pointer-sized count at the start of the object, 2 the same, except that a count whose
    // low 32 bits read as a negative number is not dropped (the object is immortal) and one whose
    // low 32 bits are all ones is not raised. A count that would drop to zero always goes through
    // the host, which frees the object.
    long long refStyle;
    const long long* unlockedBodies;
    // An int (exactly) of at most one digit is read in place as intStyle says: 0 never, 1 its
    // signed digit count at sizeOffset is -1, 0 or 1 and the digit is at digitOffset, 2 its tag at
    // intTagOffset is below 16, with its low two bits 0 for positive, 1 for zero and 2 for
    // negative, and the digit at digitOffset.
    const void* intType;
    long long intStyle;
    long long intTagOffset;
    long long digitOffset;
};

// The slot table, one entry per slot in slot order:
//
//     X(index, return type, name, (parameters), (arguments), failure)
//
// where failure tells how the slot shows that it failed, with the interpreter's error set: Null (a
// null handle or pointer), MinusOne (the number -1), False (a false status) or Never (it does not
// fail, or its result tells nothing of a failure). The entries make the JitHost interface below and
// both hosts in the module.
//
// Every slot returning a NimbalJitPtr hands out a new reference (or null); handles passed in are
// borrowed, except a value given to Set on a list or tuple, whose reference the container takes
// over. A slot either succeeds with no interpreter error set or fails with one set. The host handed
// to generated libraries throws a Tavlo::Error (Jit_Object.h) at the failing slot instead.
#define TAVLO_HOST_SLOTS(X)                                                                        \
    X(0, int, AddModule, (void* context, const char* moduleName), (context, moduleName), Never)    \
    X(1, void, AddFunc,                                                                            \
      (int moduleIndex, void* context, const char* hash, const char* funcName, void* funcPtr),     \
      (moduleIndex, context, hash, funcName, funcPtr), Never)                                      \
    X(2, void, AddClass,                                                                           \
      (int moduleIndex, void* context, const char* hash, const char* className, int propNum,       \
       int methodNum, std::vector<std::string>& classMemberNames,                                  \
       std::vector<void*>& classStubFuncs),                                                        \
      (moduleIndex, context, hash, className, propNum, methodNum, classMemberNames,                \
       classStubFuncs), Never)                                                                     \
    X(3, int, to_int, (NimbalJitPtr pVar), (pVar), MinusOne)                                       \
    X(4, NimbalJitPtr, from_int, (int val), (val), Null)                                           \
    X(5, long long, to_longlong, (NimbalJitPtr pVar), (pVar), MinusOne)                            \
    X(6, NimbalJitPtr, from_longlong, (long long val), (val), Null)                                \
    X(7, float, to_float, (NimbalJitPtr pVar), (pVar), MinusOne)                                   \
    X(8, NimbalJitPtr, from_float, (float val), (val), Null)                                       \
    X(9, double, to_double, (NimbalJitPtr pVar), (pVar), MinusOne)                                 \
    X(10, NimbalJitPtr, from_double, (double val), (val), Null)                                    \
    X(11, const char*, to_str, (NimbalJitPtr pVar), (pVar), Null)                                  \
    X(12, NimbalJitPtr, from_str, (const char* val), (val), Null)                                  \
    X(13, long long, GetCount, (NimbalJitPtr objs), (objs), MinusOne)                              \
    X(14, NimbalJitPtr, Get, (NimbalJitPtr objs, int idx), (objs, idx), Null)                      \
    X(15, int, Set, (NimbalJitPtr objs, int idx, NimbalJitPtr val), (objs, idx, val), MinusOne)    \
    X(16, NimbalJitPtr, Get, (NimbalJitPtr objs, const char* key), (objs, key), Null)              \
    X(17, bool, ContainKey, (NimbalJitPtr container, NimbalJitPtr key), (container, key), False)   \
    X(18, bool, KVSet,                                                                             \
      (NimbalJitPtr container, NimbalJitPtr key, NimbalJitPtr val),                                \
      (container, key, val), False)                                                                \
    X(19, void, Free, (const char* sz), (sz), Never)                                               \
    X(20, int, AddRef, (NimbalJitPtr obj), (obj), Never)                                           \
    X(21, void, Release, (NimbalJitPtr obj), (obj), Never)                                         \
    X(22, NimbalJitPtr, Call,                                                                      \
      (NimbalJitPtr obj, int argNum, NimbalJitPtr* args),                                          \
      (obj, argNum, args), Null)                                                                   \
    X(23, NimbalJitPtr, Call,                                                                      \
      (NimbalJitPtr obj, int argNum, NimbalJitPtr* args, NimbalJitPtr kwargs),                     \
      (obj, argNum, args, kwargs), Null)                                                           \
    X(24, NimbalJitPtr, Call,                                                                      \
      (NimbalJitPtr obj, NimbalJitPtr args, NimbalJitPtr kwargs),                                  \
      (obj, args, kwargs), Null)                                                                   \
    X(25, NimbalJitPtr, NewList, (long long size), (size), Null)                                   \
    X(26, NimbalJitPtr, NewTuple, (long long size), (size), Null)                                  \
    X(27, NimbalJitPtr, NewDict, (), (), Null)                                                     \
    X(28, NimbalJitPtr, NewArray,                                                                  \
      (int nd, unsigned long long* dims, int itemDataType),                                        \
      (nd, dims, itemDataType), Null)                                                              \
    X(29, void*, GetDataPtr, (NimbalJitPtr obj), (obj), Null)                                      \
    X(30, bool, GetDataDesc,                                                                       \
      (NimbalJitPtr obj, int& itemDataType, int& itemSize, std::vector<unsigned long long>& dims,  \
       std::vector<unsigned long long>& strides),                                                  \
      (obj, itemDataType, itemSize, dims, strides), False)                                         \
    X(31, NimbalJitPtr, Import, (const char* key), (key), Null)                                    \
    X(32, bool, IsNone, (NimbalJitPtr obj), (obj), Never)                                          \
    X(33, bool, IsDict, (NimbalJitPtr obj), (obj), Never)                                          \
    X(34, bool, IsList, (NimbalJitPtr obj), (obj), Never)                                          \
    X(35, bool, IsArray, (NimbalJitPtr obj), (obj), False)                                         \
    X(36, NimbalJitPtr, GetDictKeys, (NimbalJitPtr obj), (obj), Null)                              \
    X(37, void*, GetClassProxyNative, (NimbalJitPtr classProxyObj), (classProxyObj), Null)         \
    X(38, NimbalJitPtr, QueryOrCreate,                                                             \
      (NimbalJitPtr selfofcaller, const char* class_name, void* pNativeObj),                       \
      (selfofcaller, class_name, pNativeObj), Null)                                                \
    X(39, const char*, GetObjectType, (NimbalJitPtr obj), (obj), Never)                            \
    X(40, NimbalJitPtr, GetDictItems, (NimbalJitPtr dict), (dict), Null)                           \
    X(41, bool, DictContain, (NimbalJitPtr dict, std::string& strKey), (dict, strKey), False)      \
    X(42, bool, StreamWrite,                                                                       \
      (unsigned long long streamId, char* data, long long size),                                   \
      (streamId, data, size), False)                                                               \
    X(43, bool, StreamRead,                                                                        \
      (unsigned long long streamId, char* data, long long size),                                   \
      (streamId, data, size), False)                                                               \
    X(44, bool, StreamWriteChar, (unsigned long long streamId, char ch), (streamId, ch), False)    \
    X(45, bool, StreamReadChar, (unsigned long long streamId, char& ch), (streamId, ch), False)    \
    X(46, bool, StreamWriteString,                                                                 \
      (unsigned long long streamId, std::string& str),                                             \
      (streamId, str), False)                                                                      \
    X(47, bool, StreamReadString,                                                                  \
      (unsigned long long streamId, std::string& str),                                             \
      (streamId, str), False)                                                                      \
    X(48, NimbalJitPtr, GetPyNone, (), (), Never)                                                  \
    X(49, NimbalJitPtr, CreateJitObject,                                                           \
      (void* lib, const char* moduleName, const char* objTypeName, NimbalJitPtr args),             \
      (lib, moduleName, objTypeName, args), Null)                                                  \
    X(50, bool, ParseModule, (NimbalJitPtr pModule), (pModule), False)                             \
    X(51, bool, PackTo, (NimbalJitPtr obj, JitStream* pStream), (obj, pStream), False)             \
    X(52, NimbalJitPtr, UnpackFrom, (JitStream* pStream), (pStream), Null)                         \
    X(53, NimbalJitPtr, Pack, (std::vector<void*> objList), (objList), Null)                       \
    X(54, bool, Unpack,                                                                            \
      (NimbalJitPtr byteArray, std::vector<void*>& objList),                                       \
      (byteArray, objList), False)                                                                 \
    X(55, NimbalJitPtr, CreateByteArray, (const char* buf, long long size), (buf, size), Null)     \
    /* Exact texts: the bytes of a str (UTF-8), bytes or bytearray, embedded NULs included. */     \
    X(56, bool, to_string, (NimbalJitPtr pVar, std::string& out), (pVar, out), False)              \
    X(57, NimbalJitPtr, from_string, (const char* data, long long size), (data, size), Null)       \
    X(58, unsigned long long, to_ulonglong, (NimbalJitPtr pVar), (pVar), MinusOne)                 \
    X(59, NimbalJitPtr, from_ulonglong, (unsigned long long val), (val), Null)                     \
    /* A list or tuple with the items of any iterable that is not a text. */                       \
    X(60, NimbalJitPtr, AsSequence, (NimbalJitPtr obj), (obj), Null)                               \
    /* A new set with the items of a list or tuple (empty for null). */                            \
    X(61, NimbalJitPtr, NewSet, (NimbalJitPtr items), (items), Null)                               \
    /* The item at idx of a tuple, borrowed for as long as the tuple lives; null, with no error    \
       set, for anything else (another container, an index outside the tuple, an empty             \
       place). */                                                                                  \
    X(62, NimbalJitPtr, Borrow, (NimbalJitPtr objs, int idx), (objs, idx), Never)                  \
    /* The bytes to_string gives, borrowed from the object while it lives unchanged; null, with    \
       the error to_string would raise, when there are none. */                                    \
    X(63, const char*, Text, (NimbalJitPtr pVar, long long& size), (pVar, size), Null)             \
    /* The bytes left to read from the position to the end of the stream (of a '$' record's        \
       payload while its serialize reads it); -1 for an id whose stream is gone. */                \
    X(64, long long, StreamRemaining, (unsigned long long streamId), (streamId), Never)           \
    /* Whether obj is an array whose items are stored in the byte order opposite to this           \
       machine's; false for anything else (and for items of one byte or records, which have no     \
       byte order of their own), or with the error set when NumPy cannot be loaded. */             \
    X(65, bool, IsByteSwapped, (NimbalJitPtr obj), (obj), False)                                   \
    /* Python's True or False. */                                                                  \
    X(66, NimbalJitPtr, from_bool, (bool val), (val), Null)                                        \
    /* ---- typed array views and the interpreter lock ---- */                                     \
    /* A view of obj (a NumPy array or any buffer) as items of kind ('f' floating, 'i' signed,     \
       'u' unsigned, 'b' bool) and itemSize bytes in ndim dimensions (-1: any), writable unless    \
       asked for reading only: data, the dimension count, and up to capacity extents and strides   \
       (strides in items). The object that keeps the memory alive (a new reference), or null with  \
       TypeError (or ValueError for a read-only buffer asked to be written) naming what was        \
       expected and what was given. */                                                             \
    X(67, NimbalJitPtr, ArrayView,                                                                 \
      (NimbalJitPtr obj, char kind, int itemSize, int ndim, bool writable, void*& data,            \
       int& outNdim, long long* shape, long long* strides, int capacity),                          \
      (obj, kind, itemSize, ndim, writable, data, outNdim, shape, strides, capacity), Null)        \
    /* A new zero-filled NumPy array in C order of such items and the given extents. */            \
    X(68, NimbalJitPtr, NewZeroArray,                                                              \
      (char kind, int itemSize, int ndim, const long long* shape),                                 \
      (kind, itemSize, ndim, shape), Null)                                                         \
    /* Lets other threads run the interpreter until TakeLock; between the two, every other slot    \
       takes the lock for its own duration. Called in pairs, on one thread. */                     \
    X(69, void, ReleaseLock, (), (), Never)                                                        \
    X(70, void, TakeLock, (), (), Never)                                                        \
    /* A new instance of the class bound with the native type name typeName, owning native (made   \
       with new; the class's release deletes it). On failure native stays the caller's. */         \
    X(71, NimbalJitPtr, AdoptNative, (const char* typeName, void* native), (typeName, native),    \
      Null)                                                                                        \
    /* The instance that wraps native, of the class bound with the native type name typeName;      \
       when none does, inside a method a new instance that does not own native and keeps that      \
       method's instance alive, elsewhere None. */                                                 \
    X(72, NimbalJitPtr, WrapNative, (const char* typeName, void* native), (typeName, native),     \
      Null)                                                                                        \
    /* The native object of obj, an instance of the class bound with the native type name          \
       typeName; null, with no error set, for None, and with TypeError for anything else. */       \
    X(73, void*, NativeOf, (NimbalJitPtr obj, const char* typeName), (obj, typeName), Null)    \
    /* Where the interpreter keeps tuples' items and floats' values (see JitHostLayout); the same  \
       for the life of the process. */                                                             \
    X(74, const JitHostLayout*, Layout, (), (), Never)

class JitHost;

namespace Tavlo {
namespace detail {
// An argument of a class that turns into a handle by itself, such as a Tavlo::Object.
template <class A>
struct IsWrapper
    : std::integral_constant<bool, std::is_class<typename std::decay<A>::type>::value &&
                                       std::is_convertible<typename std::decay<A>::type,
                                                           NimbalJitPtr>::value> {};
template <class A>
using Unwrapped = typename std::conditional<IsWrapper<A>::value, NimbalJitPtr, A>::type;
// R when the slot Slot would take the arguments A... had every wrapper among them been a handle.
template <class Slot, class R, class... A>
using Refused = typename std::enable_if<
    std::conjunction<std::disjunction<IsWrapper<A>...>,
                     std::is_invocable<Slot, JitHost&, Unwrapped<A>...>>::value,
    R>::type;
}  // namespace detail
}  // namespace Tavlo

// Every slot, and beside it a deleted overload that catches a Tavlo::Object given as it is: the
// caller says whether it lends the handle (obj.ptr()) or gives its reference away (obj.release()).
#define TAVLO_DECLARE_SLOT(index, R, name, params, args, failure)                                  \
    virtual R name params = 0;                                                                     \
    template <class... A>                                                                          \
    Tavlo::detail::Refused<R(JitHost::*) params, R, A...> name(A&&...) = delete;

class JitHost {
public:
    TAVLO_HOST_SLOTS(TAVLO_DECLARE_SLOT)
};

#undef TAVLO_DECLARE_SLOT

// The slots by name (an overload carries its index too), each checked to stand at its own index.
enum class JitHostSlot : int {
#define TAVLO_SLOT_NAME(index, R, name, params, args, failure) name##_##index,
    TAVLO_HOST_SLOTS(TAVLO_SLOT_NAME)
#undef TAVLO_SLOT_NAME
    Count
};
static_assert((int)JitHostSlot::Count == 75, "the host has 75 slots");
#define TAVLO_CHECK_SLOT(index, R, name, params, args, failure)                                    \
    static_assert((int)JitHostSlot::name##_##index == index, "slot " #name " out of its place");
TAVLO_HOST_SLOTS(TAVLO_CHECK_SLOT)
#undef TAVLO_CHECK_SLOT

// The one host of this process (in the module) or of this library (set by InitJitLib).
extern JitHost* g_pHost;
