// VemoJitHost object slots: native code creates class proxies and finds the proxy of a native
// instance.
#include "host/VemoJitHost.h"
#include "classes/jitclassproxy.h"
#include "library/jitlib.h"
#include "manager/jitmgr.h"

// Gives native code its way to Python instances of bound classes: a native pointer is resolved to
// a proxy through JITManager, or a new instance is constructed from a library, module and class
// name. Construction checks its input first and turns each rejection into a Python exception plus
// a null result. The last function decides how an object that is no proxy is answered when a
// native pointer was wanted.
NimbalJitPtr VemoJitHost::QueryOrCreate(NimbalJitPtr selfofcaller, const char* class_name,
                                        void* pNativeObj) {
    return JITManager::I().QueryOrCreateClassObject(selfofcaller, class_name, pNativeObj);
}

NimbalJitPtr VemoJitHost::CreateJitObject(void* lib, const char* moduleName, const char* objTypeName,
                                          NimbalJitPtr args) {
    if (lib == nullptr || moduleName == nullptr || objTypeName == nullptr) {
        PyErr_SetString(PyExc_ValueError,
                        "vemo: CreateJitObject needs a library, a module name and a class name");
        return nullptr;
    }
    std::string module(moduleName), name(objTypeName);
    JitClassInfo* info = ((JitLib*)lib)->FindClassFromNameSpace(module, name);
    // Two cases end in the same LookupError below: the name is not found, or its description has
    // no Python type attached yet.
    JitClassType* factory = info ? info->GetJitClassType() : nullptr;
    if (factory == nullptr) {
        PyErr_Format(PyExc_LookupError, "vemo: module '%s' of library '%s' has no class %s bound by "
                     "vemo.object", moduleName, ((JitLib*)lib)->LibFileName().c_str(), objTypeName);
        return nullptr;
    }
    // Null args skip this check and are handed on as null; only a non-null value has to be a
    // tuple.
    if (args != nullptr && !PyTuple_Check((PyObject*)args)) {
        PyErr_Format(PyExc_TypeError, "%s(): the constructor's arguments must be a tuple, got %s",
                     objTypeName, Py_TYPE((PyObject*)args)->tp_name);
        return nullptr;
    }
    return NewTavloClassProxy(info, factory->JitClassProxyType, (PyObject*)args);
}

// Reads a module's members into a description of its own, which is not kept; false, with the
// interpreter's error set, when reading them raised.
bool VemoJitHost::ParseModule(NimbalJitPtr pModule) {
    JitClassInfo info;
    Tavlo::Object nameObj(Get(pModule, "__name__"));
    std::string name = (std::string)nameObj, fingerprints;
    return info.BuildClassInfo((PyObject*)pModule, name, fingerprints);
}

// None and null give null without raising, so a caller has to look at the interpreter's error, not
// at the result, to tell them from an object of a wrong type.
void* NativeOfNonProxy(PyObject* obj) {
    if (obj != nullptr && obj != Py_None)
        PyErr_Format(PyExc_TypeError, "vemo: expected an instance of a class bound by vemo.object, "
                     "got %s", Py_TYPE(obj)->tp_name);
    return nullptr;
}
