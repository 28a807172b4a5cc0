// Objects of bound classes handed over by native code: results by value or std::unique_ptr become
// instances that own them, pointers find their instance (or a view kept by the calling instance).
#include "classes/calling_instance.h"
#include "classes/jitclassproxy.h"
#include "host/VemoJitHost.h"
#include "library/jitlib.h"
#include "manager/jitmgr.h"

#include <cstring>

// A C++ type name without blanks, so that "Box<int, 2>" and "Box<int,2>" compare equal.
static std::string Compact(const std::string& name) {
    std::string text;
    for (char c : name)
        if (c != ' ') text += c;
    return text;
}

static bool IsNamed(JitClassInfo* info, const std::string& compact) {
    return Compact(info->NativeClassName()) == compact || Compact(info->Name()) == compact;
}

JitClassInfo* JITManager::FindClassByNativeName(const char* typeName, JitLib* preferred) {
    // Names come from the libraries' own static texts: one search per text and library load. A
    // text at the address of one from an unloaded library is told apart by its characters.
    struct Known {
        std::string text;
        JitClassInfo* info;
    };
    static std::unordered_map<const char*, Known> known;
    static std::pair<const char* const, Known>* last = nullptr;  // the text found the last time
    if (last != nullptr && last->first == typeName && strcmp(last->second.text.c_str(), typeName) == 0)
        return last->second.info;
    auto it = known.find(typeName);
    if (it != known.end() && strcmp(it->second.text.c_str(), typeName) == 0) {
        last = &*it;
        return it->second.info;
    }
    JitClassInfo* info = preferred ? preferred->FindClassByTypeName(typeName) : nullptr;
    std::string compact = Compact(typeName);
    for (auto& kv : mJitlibs) {
        if (info != nullptr && IsNamed(info, compact)) break;
        info = kv.second->FindClassByTypeName(typeName);
    }
    if (info == nullptr || !IsNamed(info, compact)) return nullptr;
    auto& entry = *known.insert_or_assign(typeName, Known{typeName, info}).first;
    last = &entry;
    return info;
}

// The class bound for the native type typeName; null with TypeError when there is none.
static JitClassInfo* BoundClass(const char* typeName, PyObject* caller) {
    TavloClassProxy* proxy = AsClassProxy(caller);
    JitLib* lib = proxy && proxy->classInfo ? proxy->classInfo->Lib() : nullptr;
    JitClassInfo* info = JITManager::I().FindClassByNativeName(typeName, lib);
    if (info == nullptr)
        PyErr_Format(PyExc_TypeError, "vemo: no class bound by vemo.object has the native type %s",
                     typeName);
    return info;
}

NimbalJitPtr VemoJitHost::AdoptNative(const char* typeName, void* native) {
    JitClassInfo* info = BoundClass(typeName, CallingInstance::Current());
    return info ? WrapNativeInstance(info, native, nullptr) : nullptr;
}

NimbalJitPtr VemoJitHost::WrapNative(const char* typeName, void* native) {
    PyObject* caller = CallingInstance::Current();
    JitClassInfo* info = BoundClass(typeName, caller);
    if (info == nullptr) return nullptr;
    if (PyObject* wrapper = (PyObject*)info->QueryInstance(native)) {
        Py_INCREF(wrapper);
        return wrapper;
    }
    if (caller == nullptr) Py_RETURN_NONE;
    return WrapNativeInstance(info, native, caller);
}

void* VemoJitHost::NativeOf(NimbalJitPtr obj, const char* typeName) {
    PyObject* value = (PyObject*)obj;
    if (value == Py_None) return nullptr;
    TavloClassProxy* proxy = AsClassProxy(value);
    JitLib* lib = proxy && proxy->classInfo ? proxy->classInfo->Lib() : nullptr;
    if (proxy != nullptr && proxy->classInfo == JITManager::I().FindClassByNativeName(typeName, lib))
        return proxy->classInstance;
    PyErr_Format(PyExc_TypeError, "expected %s, got %s", typeName,
                 value ? Py_TYPE(value)->tp_name : "NULL");
    return nullptr;
}
