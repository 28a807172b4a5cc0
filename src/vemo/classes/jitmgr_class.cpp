// The class decorator: vemo.object reads its keywords, the decorator describes the class and binds
// its name to the class's proxy type; lookups of classes and of the proxies of native instances.
#include <memory>

#include "classes/jitclassproxy.h"
#include "library/jitlib.h"
#include "library/cell_library.h"
#include "manager/jitmgr.h"
#include "md5.h"
#include "module/boundary.h"
#include "utility.h"

static PyObject* JitWrapper_Class(PyObject* self, PyObject* args);

static PyMethodDef def_class = {"JitWrapperClass", (PyCFunction)JitWrapper_Class, METH_VARARGS,
                                "JitWrapperClass"};

// A fresh factory with the settings of factory, for a second class decorated by the same result.
static JitClassType* CopyFactory(JitClassType* factory) {
    JitClassType* fresh = NewJitClassFactoryType();
    if (fresh == nullptr) return nullptr;
    fresh->ModuleIndex = factory->ModuleIndex;
    fresh->Lib = factory->Lib;
    factory->WrapperFuncInfo->CopySettingsTo(*fresh->WrapperFuncInfo);
    return fresh;
}

// The description of the class name in the factory's module: the one registered there, or a new
// one. Null, with ValueError set, when a native function holds that name.
static JitClassInfo* DescriptionFor(JitClassType* factory, std::string& name, bool& created) {
    JitLib* lib = factory->Lib;
    JitFuncInfo* existing = lib->QueryFuncOrClassInfo(factory->ModuleIndex, name);
    JitClassInfo* info = dynamic_cast<JitClassInfo*>(existing);
    created = existing == nullptr;
    if (existing != nullptr && info == nullptr) {
        PyErr_Format(PyExc_ValueError, "vemo.object: module '%s' already has a native function "
                     "named %s", lib->ModuleName(factory->ModuleIndex).c_str(), name.c_str());
        return nullptr;
    }
    return info ? info : new JitClassInfo(lib, factory->ModuleIndex);
}

// Describes the class into info: settings, members, hash; then registers it with its library.
static bool DescribeClass(JitClassType* factory, JitClassInfo* info, PyObject* obClass,
                          std::string& name) {
    info->CopyNecessaryPropsFromWrapperFuncInfo(factory->WrapperFuncInfo);
    std::string fingerprints;
    info->BuildRelativeFileSpec(fingerprints);
    if (!info->BuildClassInfo(obClass, name, fingerprints)) return false;
    std::string hash = md5(fingerprints);
    info->SetHash(hash);
    info->SetName(name);
    // The description keeps its factory for the whole process: instances of the factory's proxy
    // type may outlive any later definition of the class.
    Py_INCREF(factory);
    info->SetJitClassType(factory);
    factory->classInfo = info;
    return true;
}

// Describes obClass into factory and binds the class's name in vemo to the proxy type: a new
// reference to that type, or null with an error set.
static PyObject* DecorateClass(JitClassType* factory, PyObject* obClass) {
    Tavlo::Object nameObj(PyObject_GetAttrString(obClass, "__name__"));
    if (nameObj.ptr() == nullptr) return nullptr;
    std::string name = (std::string)nameObj;
    bool created = false;
    JitClassInfo* info = DescriptionFor(factory, name, created);
    if (info == nullptr) return nullptr;
    std::unique_ptr<JitClassInfo> unregistered(created ? info : nullptr);
    if (!DescribeClass(factory, info, obClass, name)) return nullptr;
    unregistered.release();  // registered with its library now
    if (BuildJitClass(factory, info, obClass) < 0 ||
        AddPickling(factory->JitClassProxyType, obClass) < 0)
        return nullptr;
    factory->Lib->LoadLib("");
    PyErr_Clear();  // a library file that cannot be loaded is rebuilt at the first instance
    PyObject* type = (PyObject*)factory->JitClassProxyType;
    Py_INCREF(type);
    if (PyModule_AddObject(JITManager::I().GetThisModule(), name.c_str(), type) < 0) {
        Py_DECREF(type);
        return nullptr;
    }
    Py_INCREF(type);
    return type;
}

// The decorator: self is the factory made by vemo.object; args holds the Python class. The proxy
// type, a new reference, or null with an error set.
static PyObject* DecorateClassWith(PyObject* self, PyObject* args) {
    PyObject* obClass = PyTuple_Size(args) == 1 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (obClass == nullptr || !PyType_Check(obClass)) {
        PyErr_Format(PyExc_TypeError, "vemo.object: the decorator takes one class, got %s",
                     obClass ? Py_TYPE(obClass)->tp_name : "no argument");
        return nullptr;
    }
    JitClassType* factory = (JitClassType*)self;
    // One factory result readies one proxy type; another class it decorates gets its own factory.
    if (factory->classInfo == nullptr) return DecorateClass(factory, obClass);
    JitClassType* copy = CopyFactory(factory);
    if (copy == nullptr) return nullptr;
    // Released on every way out: a class description that came to refer to it holds it.
    Tavlo::Object held((NimbalJitPtr)copy);
    return DecorateClass(copy, obClass);
}

static PyObject* JitWrapper_Class(PyObject* self, PyObject* args) {
    return Boundary(nullptr, [&] { return DecorateClassWith(self, args); });
}

PyObject* JITManager::CreateClassWrapper(PyObject* args, PyObject* kwargs) {
    std::string file, lang, libName;
    if (!ParsePyModuleInfo(kwargs, file, lang, libName)) return nullptr;
    int moduleIndex = 0;
    JitLib* pLib = GetOrCreateLib(true, file, libName, &moduleIndex);
    AddCellIncludeDir(file, pLib);
    JitClassType* factory = NewJitClassFactoryType();
    if (factory == nullptr) return nullptr;
    factory->ModuleIndex = moduleIndex;
    factory->Lib = pLib;
    JitFuncInfo* wrapper = factory->WrapperFuncInfo;
    wrapper->SetLib(pLib);
    wrapper->SetModuleIndex(moduleIndex);
    LangType langType = wrapper->SetLang(lang);
    if (kwargs != nullptr && !ParseKWArgs(pLib, langType, wrapper, kwargs)) {
        Py_DECREF(factory);
        return nullptr;
    }
    PyObject* decorator = PyCMethod_New(&def_class, (PyObject*)factory, nullptr, nullptr);
    Py_DECREF(factory);  // the decorator holds it, and so does the class description it makes
    // Written without parentheses, @vemo.object decorates the class it is given.
    if (decorator && PyTuple_GET_SIZE(args) == 1 && PyType_Check(PyTuple_GET_ITEM(args, 0))) {
        PyObject* type = DecorateClassWith((PyObject*)factory, args);
        Py_DECREF(decorator);
        decorator = type;
    }
    return decorator;
}

void* JITManager::QueryOrCreateClassObject(void* selfofcaller, const char* class_name,
                                           void* pNativeObj) {
    TavloClassProxy* caller = AsClassProxy((PyObject*)selfofcaller);
    if (caller == nullptr || caller->classInfo == nullptr || class_name == nullptr) return nullptr;
    JitClassInfo* info = caller->classInfo;
    if (info->Name() != class_name && info->NativeClassName() != class_name)
        info = info->Lib() ? info->Lib()->FindClassByTypeName(class_name) : nullptr;
    TavloClassProxy* proxy = info ? info->QueryInstance(pNativeObj) : nullptr;
    Py_XINCREF((PyObject*)proxy);
    return proxy;
}

// "library.module.Class": the library up to the first '.', the class after the last, so that the
// module of a package ("pkg.geo") is found too.
JitClassInfo* JITManager::FindClassFromNameSpace(std::string nm) {
    size_t first = nm.find('.'), last = nm.rfind('.');
    if (first == std::string::npos || first == last) return nullptr;
    std::string module = nm.substr(first + 1, last - first - 1), name = nm.substr(last + 1);
    JitLib* lib = SearchLibBySharedLibName(nm.substr(0, first));
    return lib ? lib->FindClassFromNameSpace(module, name) : nullptr;
}

PyObject* JITManager::FindClassProxyType(std::string className) {
    PyObject* dict = mThisModule ? PyModule_GetDict(mThisModule) : nullptr;
    if (dict == nullptr) return nullptr;
    PyObject* value = PyDict_GetItemString(dict, className.c_str());  // borrowed
    if (value == nullptr) value = Py_None;
    Py_INCREF(value);
    return value;
}
