// PackEngine: turns Python values into the tagged Pack byte format on a VemoStream and back.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Jit_Object.h"
#include "pack/pack_format.h"
#include "pack/pack_key_cache.h"
#include "VemoStream.h"

class JitClassInfo;
struct ClassTypeState;

// Reported by UnpackValue: back_to_parent when it read the end byte of the enclosing container.
enum class UnpackAction : int { None = 0, back_to_parent = 1, dict_add_key = 2, dict_set_value = 3 };

class PackEngine {
public:
    PackEngine();
    ~PackEngine();

    // Encodes every handle in order (a null handle as None). False, with the interpreter's error
    // set, at the first value the format cannot carry; the handles are borrowed.
    bool Pack(VemoStream& stream, std::vector<PyObject*>& pInObs);
    bool Pack(VemoStream& stream, std::vector<void*>& pInObs);

    // Decodes the top-level values up to the end of the stream, or the first maxValues of them.
    // Every handle is a new reference, null for a value that decodes to no object (None, an
    // unknown tag, a stray end byte, data that cannot make a value). When decoding has to stop
    // with the interpreter's error set (nesting too deep, memory exhausted) the result is empty
    // and Failed() is true.
    template <typename T>
    std::vector<T> Unpack(VemoStream& stream, size_t maxValues = SIZE_MAX);
    bool Failed() const { return m_failed; }
    // Forgets the short names and classes of the last stream, so that the engine serves another.
    void Reset();

    // A new bytearray holding the packed handles; null with the interpreter's error set on failure.
    static PyObject* PackToByteArray(std::vector<void*>& pInObs);
    // Decodes the top-level values (at most maxValues) of a bytes-like object (bytes, bytearray,
    // memoryview, a contiguous array) read in place; false, with
    // the interpreter's error set and values left empty, when decoding had to stop.
    static bool UnpackByteArray(PyObject* byteArray, std::vector<PyObject*>& values,
                                size_t maxValues = SIZE_MAX);

    // One value; false with the interpreter's error set when it cannot be written.
    bool DoPack(VemoStream& stream, Tavlo::Object& obj);

    // The short id of a class's full name in this stream, made when new (exist false).
    int QueryOrCreateShortName(std::string& fullname, bool& exist);

    // The host's PackTo and UnpackFrom on a stream the Pack engine is running on: values go through
    // the engine whose serialize call handed the stream out, so that they share its short names.
    static bool PackInto(VemoStream& stream, NimbalJitPtr obj);
    static NimbalJitPtr UnpackOneFrom(VemoStream& stream);

    // Pickling of a bound instance: the bytes its serialize writes, with short names of its own
    // (a new bytes object; o is an instance of a bound class itself), and a new instance of type
    // (a bound class) reading such bytes. Each a new reference, or null with an error set.
    static PyObject* PayloadOf(PyObject* o);
    static PyObject* InstanceFromPayload(PyTypeObject* type, const char* payload, long long n);

    const char endChar;

private:
    bool PackValue(VemoStream& stream, PyObject* o);
    int PackPlain(VemoStream& stream, PyObject* o);
    bool PackItem(VemoStream& stream, PyObject* item);
    bool PackEntry(VemoStream& stream, PyObject* key, PyObject* value);
    bool PackInt(VemoStream& stream, PyObject* o);
    bool PackStr(VemoStream& stream, PyObject* o);
    bool PackRange(VemoStream& stream, PyObject* o);
    bool PackDateTime(VemoStream& stream, PyObject* o);
    bool PackSequence(VemoStream& stream, char tag, PyObject* o);
    bool PackIterable(VemoStream& stream, char tag, PyObject* o);
    bool PackDict(VemoStream& stream, PyObject* o);
    bool PackNumpy(VemoStream& stream, PyObject* o);
    bool PackNumpyImage(VemoStream& stream, PyObject* o);
    bool PackOther(VemoStream& stream, PyObject* o);
    bool PackNative(VemoStream& stream, PyObject* o);
    // A '$' record of o, an instance of a bound class; objType names its class in errors.
    bool PackNativeAs(VemoStream& stream, PyObject* o, const char* objType);
    bool UnpackNative(VemoStream& stream, PyObject*& out);
    // A new instance of the bound class type whose serialize reads the n bytes at payload through
    // this engine; a new reference, or null with an error set.
    PyObject* ReadInstance(PyTypeObject* type, const char* payload, long long n);
    // The class a record's header names; null when this process cannot rebuild it.
    JitClassInfo* ClassOfHeader(std::string& header);
    // The next value of stream: a new reference, or null; Failed() stays as it was.
    NimbalJitPtr UnpackOne(VemoStream& stream);
    // Runs the serialize stub of self's class (state) on the stream with this engine active; false
    // with an error set when it threw or left one.
    bool RunSerialize(ClassTypeState* state, PyObject* self, VemoStream& stream, bool reading);
    static bool UnsupportedType(PyObject* o);

    // Each returns false only when decoding has to stop; out is a new reference or null.
    // A dict key's str goes through the key cache.
    bool UnpackValue(VemoStream& stream, PyObject*& out, UnpackAction& act, bool dictKey = false);
    bool UnpackStr(VemoStream& stream, PyObject*& out, bool dictKey);
    // The str whose text starts at the position, where count bytes of the block lie at text.
    bool DecodeStr(VemoStream& stream, const char* text, STREAM_SIZE count, PyObject*& out,
                   bool dictKey);
    bool UnpackBytes(VemoStream& stream, char tag, PyObject*& out);
    bool UnpackRange(VemoStream& stream, PyObject*& out);
    bool UnpackDateTime(VemoStream& stream, PyObject*& out);
    bool UnpackItems(VemoStream& stream, char tag, PyObject*& out);
    // The next value when it is a str, a 32-bit int or a float whole in the block: 1 when read (out
    // a new reference or null), 0 when decoding has to stop, -1 (nothing read) for anything else.
    int UnpackPlain(VemoStream& stream, PyObject*& out, bool dictKey);
    // Decodes items up to the end byte onto m_items; false when decoding has to stop.
    bool GatherItems(VemoStream& stream);
    // The container of the tag made of the items on m_items from mark on (it takes their
    // references; after a stop, ok false, they are released); m_items is cut back to mark.
    bool TakeItems(char tag, size_t mark, bool ok, PyObject*& out);
    bool UnpackDict(VemoStream& stream, PyObject*& out);
    bool UnpackNumpy(VemoStream& stream, PyObject*& out);
    // After a failed interpreter call on decoded data: true (error cleared) when the data was at
    // fault and the value is just left out; false (error kept) when decoding has to stop.
    bool DataError();
    // Enters one level of container nesting; false with RecursionError set when too deep.
    bool EnterNesting(const char* where);
    void LeaveNesting();

    // Writes bytes; false with an error set (BufferError unless the stream set one, such as
    // MemoryError) when the stream can take no more.
    static bool Write(VemoStream& stream, const char* data, STREAM_SIZE size) {
        return stream.append(data, size) || StreamFull();
    }
    static bool WriteTag(VemoStream& stream, char tag) { return Write(stream, &tag, 1); }
    // A tag and an n-byte little-endian field, stored in place when the block has room.
    template <int n>
    static bool WriteTagged(VemoStream& stream, char tag, uint64_t field) {
        if (char* p = stream.WritePlace(1 + n)) {
            p[0] = tag;
            PutLE(p + 1, field, n);
            return true;
        }
        char buf[1 + n];
        buf[0] = tag;
        PutLE(buf + 1, field, n);
        return Write(stream, buf, 1 + n);
    }
    static bool StreamFull();
    static bool WriteSized(VemoStream& stream, char tag, const char* data, STREAM_SIZE size);
    // The tag and 64-bit length of a sized record whose bytes follow.
    static bool WriteSizedHead(VemoStream& stream, char tag, STREAM_SIZE size);
    // A 64-bit length field naming no more than the bytes that remain; false, with the position
    // after the field (or before it when cut short), when the length cannot be used.
    static bool ReadLength(VemoStream& stream, long long& n);

    template <typename T>
    bool PackAll(VemoStream& stream, std::vector<T>& pInObs);

    std::unordered_map<std::string, int> m_shortNameMap;
    std::unordered_map<int, std::string> m_shortNameFromIdMap;
    std::unordered_map<const void*, int> m_shortIdOfState;           // class type state to short id
    std::unordered_map<std::string, JitClassInfo*> m_classOfName;         // by full name
    std::unordered_map<std::string, JitClassInfo*> m_classOfShortHeader;  // by "=id"
    std::string m_text;  // reused for a decoded str that spans blocks
    PackKeyCache m_keys;
    // The items of the lists and tuples being decoded, innermost last (new references).
    std::vector<PyObject*> m_items;
    int m_depth;
    bool m_failed;
};
