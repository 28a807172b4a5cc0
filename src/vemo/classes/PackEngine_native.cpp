// PackEngine: instances of bound classes as '$' records, written and read by their native serialize
// methods, and the per-stream short names of their classes.
#include <charconv>
#include <cstdio>
#include <new>
#include <optional>

#include "pack/BlockStream.h"
#include "pack/byte_array_stream.h"
#include "pack/span_stream.h"
#include "host/native_jit_host.h"
#include "codegen/compiler.h"
#include "pack/PackEngine.h"
#include "pack/pack_format.h"
#include "classes/jitclassproxy.h"
#include "helper_package.h"
#include "manager/jitmgr.h"

typedef void (*SerializeStubPtr)(NimbalJitPtr self, unsigned long long streamId, bool reading);

static const char kPrefix[] = "Tavlo::";

// The engine whose serialize call runs on this thread and the stream that call was handed.
struct ActiveSerialize {
    PackEngine* engine;
    VemoStream* stream;
};
static thread_local ActiveSerialize t_active __attribute__((tls_model("initial-exec"))) = {nullptr,
                                                                                     nullptr};

int PackEngine::QueryOrCreateShortName(std::string& fullname, bool& exist) {
    auto it = m_shortNameMap.find(fullname);
    exist = it != m_shortNameMap.end();
    if (exist) return it->second;
    int id = (int)m_shortNameMap.size() + 1;
    m_shortNameMap.emplace(fullname, id);
    return id;
}

bool PackEngine::RunSerialize(ClassTypeState* state, PyObject* self, VemoStream& stream,
                              bool reading) {
    // an instance may hold itself, or a crafted record nest records in its payload without end
    if (!EnterNesting(reading ? " while unpacking with vemo.Unpack" : " while packing with vemo.Pack"))
        return false;
    ActiveSerialize outer = t_active;
    VemoStream* outerStream = VemoJitHost::s_serializing;
    t_active = {this, &stream};
    VemoJitHost::s_serializing = &stream;
    Py_INCREF(self);  // alive while native code may run Python code
    {
        NativeCallScope running;
        RunNative(reading ? state->unpackName : state->packName, [&] {
            ((SerializeStubPtr)state->serializestub)((NimbalJitPtr)self, stream.GetKey(), reading);
        });
    }
    Py_DECREF(self);
    t_active = outer;
    VemoJitHost::s_serializing = outerStream;
    LeaveNesting();
    if (!PyErr_Occurred()) return true;
    // an error of a value serialize packed or read: say whose serialize it came from
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError))
        PrefixPythonError(state->typeName + ".serialize: ");
    return false;
}

// Only instances of a bound class itself: a Python subclass would come back as its base class.
bool PackEngine::PackNative(VemoStream& stream, PyObject* o) {
    return PackNativeAs(stream, o, Py_TYPE(o)->tp_name);
}

bool PackEngine::PackNativeAs(VemoStream& stream, PyObject* o, const char* objType) {
    PyTypeObject* type = Py_TYPE(o);
    ClassTypeState* state =
        type->tp_dealloc == (destructor)JitClassProxy_dealloc ? StateOfType(type) : nullptr;
    if (state == nullptr) return UnsupportedType(o);
    if (!state->info->support_serialization() || state->serializestub == nullptr ||
        ((TavloClassProxy*)o)->classInstance == nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "vemo.Pack: expected an instance of a class bound with serialization=1, got "
                     "one of class '%s', which has no native serialize stub",
                     objType);
        return false;
    }
    // "$", the full name the first time the stream meets it, "=" and the short id, then a NUL
    if (!WriteTag(stream, PackTag::NativeClass)) return false;
    auto known = m_shortIdOfState.find(state);
    int id = known != m_shortIdOfState.end() ? known->second : 0;
    if (id == 0) {
        std::string fullname = kPrefix + state->info->GetFullNameSpace() + "." + state->typeName;
        bool exist = true;
        id = QueryOrCreateShortName(fullname, exist);
        m_shortIdOfState.emplace(state, id);
        if (!exist && !Write(stream, fullname.data(), (STREAM_SIZE)fullname.size())) return false;
    }
    char idText[16] = {'='};
    char* idEnd = std::to_chars(idText + 1, idText + sizeof idText - 1, id).ptr;
    *idEnd = 0;
    if (!Write(stream, idText, (STREAM_SIZE)(idEnd - idText) + 1)) return false;
    blockIndex lengthPos = stream.GetPos();
    char length[8] = {0};
    if (!Write(stream, length, 8)) return false;
    STREAM_SIZE before = stream.CalcSize(stream.GetPos());
    if (!RunSerialize(state, o, stream, false)) return false;
    if (!stream.CanBeOverrideMode()) return true;
    blockIndex end = stream.GetPos();
    PutLE(length, (uint64_t)(stream.CalcSize(end) - before), 8);
    stream.SetOverrideMode(true);
    stream.SetPos(lengthPos);
    bool ok = stream.append(length, 8);
    stream.SetOverrideMode(false);
    stream.SetPos(end);
    return ok || StreamFull();
}

// The full class name a record's header text stands for; empty when the stream has not named it.
static std::string ResolveName(std::string& name, std::unordered_map<int, std::string>& fromId) {
    int id = 0;
    if (!name.empty() && name[0] == '=') {
        if (sscanf(name.c_str(), "=%d", &id) != 1) return std::string();
        auto it = fromId.find(id);
        return it == fromId.end() ? std::string() : it->second;
    }
    size_t eq = name.rfind('=');
    if (eq == std::string::npos) return name;
    std::string full = name.substr(0, eq);
    if (sscanf(name.c_str() + eq + 1, "%d", &id) == 1) fromId.emplace(id, full);
    return full;
}

static PyObject* s_pickling = nullptr;  // _vemo.pickling, imported on first need

// The class a record names when it is bound (decorated) in this process; null otherwise.
static JitClassInfo* BoundClassNamed(const std::string& full) {
    JitClassInfo* info = JITManager::I().FindClassFromNameSpace(full);
    return info != nullptr && info->GetJitClassType() != nullptr ? info : nullptr;
}

// The bound class of a full name "library.module.Class". A class not bound yet is bound by
// importing the module the name holds, as pickle imports the module of a class it reads. Null,
// with ImportError set, when it is not bound after that; null, with no error set, when the name is
// not of that form.
static JitClassInfo* BindClassNamed(const std::string& full) {
    if (JitClassInfo* info = BoundClassNamed(full)) return info;
    size_t first = full.find('.'), last = full.rfind('.');
    if (first == std::string::npos || first == last) return nullptr;
    std::string lib = full.substr(0, first), module = full.substr(first + 1, last - first - 1),
                name = full.substr(last + 1);
    PyObject* import = HelperPackage::I().Function("pickling", s_pickling, "import_record_module");
    // the names come from the data: bytes that are not UTF-8 make names no module has
    auto text = [](const std::string& s) {
        return PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t)s.size(), "backslashreplace");
    };
    PyObject* args = import ? Py_BuildValue("(NNN)", text(lib), text(module), text(name)) : nullptr;
    PyObject* done = args ? PyObject_CallObject(import, args) : nullptr;
    Py_XDECREF(args);
    if (done == nullptr) return nullptr;  // the module could not be imported: its error stays
    Py_DECREF(done);
    if (JitClassInfo* info = BoundClassNamed(full)) return info;
    PyErr_Format(PyExc_ImportError,
                 "vemo.Unpack: cannot rebuild an instance of class '%s' (%s%s): importing module "
                 "'%s' did not bind it with vemo.object in library '%s'",
                 name.c_str(), kPrefix, full.c_str(), module.c_str(), lib.c_str());
    return nullptr;
}

// A short header ("=id") is resolved once: the class an id came to name stays for the stream.
// Null without an error set for a header that names no class of this system (no "Tavlo::", an id
// the stream never introduced); null with ImportError set for a class that cannot be bound.
JitClassInfo* PackEngine::ClassOfHeader(std::string& header) {
    bool byId = !header.empty() && header[0] == '=';
    if (byId) {
        auto known = m_classOfShortHeader.find(header);
        if (known != m_classOfShortHeader.end()) return known->second;
    }
    std::string full = ResolveName(header, m_shortNameFromIdMap);
    size_t at = full.find(kPrefix);
    if (at == std::string::npos) return nullptr;
    full.erase(0, at + sizeof(kPrefix) - 1);
    auto cached = m_classOfName.find(full);
    if (cached != m_classOfName.end()) return cached->second;
    JitClassInfo* info = BindClassNamed(full);
    if (info == nullptr) return nullptr;
    m_classOfName.emplace(full, info);
    if (byId) m_classOfShortHeader.emplace(header, info);
    return info;
}

// The payload is read through a stream of its own that ends where the record ends, so the
// serialize method can neither read into the next value nor leave bytes behind. A record whose
// class cannot be bound raises; one whose header names no class, or whose length is damaged,
// gives no object and decoding goes on.
bool PackEngine::UnpackNative(VemoStream& stream, PyObject*& out) {
    std::string name;
    long long n = 0;
    if (!stream.fetchstring(name) || !ReadLength(stream, n)) return true;
    static char none = 0;
    const char* payload = n > 0 ? stream.Take(n) : &none;
    std::vector<char> copy;
    if (payload == nullptr) {  // the payload spans blocks
        copy.resize((size_t)n);
        if (!stream.CopyTo(copy.data(), n)) return true;
        payload = copy.data();
    }
    JitClassInfo* info = ClassOfHeader(name);
    if (info == nullptr) return !PyErr_Occurred();
    if (!info->support_serialization()) {
        PyErr_Format(PyExc_TypeError,
                     "vemo.Unpack: cannot read a record of class '%s': it is bound without "
                     "serialization=1 in this process",
                     info->Name().c_str());
        return false;
    }
    out = ReadInstance(info->GetJitClassType()->JitClassProxyType, payload, n);
    return out != nullptr;
}

// One stream of each kind and one engine serve the payloads read and written one after another, so
// that none is made (and no stream registered with the host) per instance. A payload read or
// written while the one in use is taken (a serialize that reads or writes another payload, a
// thread that runs while the lock is released) gets one of its own. They live as long as the
// process.
template <class T>
class Shared {
public:
    // The shared object when it is free and can be had, else null.
    T* Take() {
        if (m_busy) return nullptr;
        if (m_object == nullptr) m_object = new (std::nothrow) T();
        m_busy = m_object != nullptr;
        return m_object;
    }
    void Give() { m_busy = false; }
    // Lets the object go after its use (it grew too large to keep).
    void Drop() {
        delete m_object;
        m_object = nullptr;
        m_busy = false;
    }

private:
    T* m_object = nullptr;
    bool m_busy = false;
};

static Shared<SpanStream> s_reading;
static Shared<ByteArrayStream> s_writing;
static Shared<PackEngine> s_engine;
static const STREAM_SIZE kKeptWriteCapacity = 1 << 16;

// Runs job(engine) with the shared engine, or with one of its own when that is taken.
template <class Job>
static PyObject* WithEngine(Job job) {
    PackEngine* shared = s_engine.Take();
    if (shared == nullptr) {
        PackEngine own;
        return job(own);
    }
    PyObject* result = job(*shared);
    shared->Reset();
    s_engine.Give();
    return result;
}

PyObject* PackEngine::ReadInstance(PyTypeObject* type, const char* payload, long long n) {
    ClassTypeState* state = StateOfType(type);
    TavloClassProxy* proxy = NewTavloClassProxy(state->info, type, nullptr);
    if (proxy == nullptr) return nullptr;  // such as a build that failed: its error stays
    if (proxy->state->serializestub == nullptr) {
        Py_DECREF(proxy);
        PyErr_Format(PyExc_TypeError,
                     "vemo.Unpack: cannot read a record of class '%s': its library has no "
                     "native serialize stub for it",
                     state->typeName.c_str());
        return nullptr;
    }
    SpanStream* shared = s_reading.Take();
    std::optional<SpanStream> own;
    if (shared == nullptr) own.emplace();
    SpanStream& record = shared != nullptr ? *shared : *own;
    record.Point(payload, n);
    bool read = RunSerialize(proxy->state, (PyObject*)proxy, record, true);
    if (shared != nullptr) {
        record.Point(nullptr, 0);  // the caller's bytes are not kept
        s_reading.Give();
    }
    if (!read) {
        Py_DECREF(proxy);  // no half-read object
        return nullptr;
    }
    return (PyObject*)proxy;
}

PyObject* PackEngine::InstanceFromPayload(PyTypeObject* type, const char* payload, long long n) {
    return WithEngine([&](PackEngine& engine) { return engine.ReadInstance(type, payload, n); });
}

// The payload is written into the shared stream and copied once, into the bytes of its exact size.
PyObject* PackEngine::PayloadOf(PyObject* o) {
    ClassTypeState* state = StateOfType(Py_TYPE(o));
    if (state->serializestub == nullptr || ((TavloClassProxy*)o)->classInstance == nullptr) {
        PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object: it has no native object with "
                     "a serialize stub", state->typeName.c_str());
        return nullptr;
    }
    ByteArrayStream* shared = s_writing.Take();
    if (shared != nullptr && !shared->Rewind()) {  // its bytearray could not be had: MemoryError
        s_writing.Drop();
        return nullptr;
    }
    std::optional<ByteArrayStream> own;
    if (shared == nullptr) own.emplace();
    ByteArrayStream& stream = shared != nullptr ? *shared : *own;
    if (stream.BlockNum() == 0) return nullptr;  // MemoryError is set
    PyObject* bytes = WithEngine([&](PackEngine& engine) {
        return engine.RunSerialize(state, o, stream, false)
                   ? PyBytes_FromStringAndSize(stream.Data(), (Py_ssize_t)stream.Written())
                   : nullptr;
    });
    if (shared == nullptr) return bytes;
    if (shared->Capacity() > kKeptWriteCapacity) s_writing.Drop();
    else s_writing.Give();
    return bytes;
}

bool PackEngine::PackInto(VemoStream& stream, NimbalJitPtr obj) {
    std::vector<void*> objs{obj};
    if (t_active.stream == &stream) return t_active.engine->Pack(stream, objs);
    PackEngine engine;
    return engine.Pack(stream, objs);
}

NimbalJitPtr PackEngine::UnpackOneFrom(VemoStream& stream) {
    if (t_active.stream == &stream) return t_active.engine->UnpackOne(stream);
    PackEngine engine;
    return engine.UnpackOne(stream);
}

NimbalJitPtr PackEngine::UnpackOne(VemoStream& stream) {
    bool failed = m_failed;  // the state of the decoding this value is read for
    std::vector<void*> values = Unpack<void*>(stream, 1);
    m_failed = failed;
    return values.empty() ? nullptr : values[0];
}
