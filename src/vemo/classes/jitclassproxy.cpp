// The class factory type and the class proxy types: decoration, instance creation and release.
#include "classes/jitclassproxy.h"

#include <cstring>

#include "classes/calling_instance.h"

#include "library/jitlib.h"
#include "utility.h"

// A class's proxy type: a copy of the template, followed by the state it belongs to.
struct ProxyTypeBlock {
    PyTypeObject type;
    ClassTypeState* state;
};

static bool __JitClassFactoryType_Prepared = false;

static void JitClassFactory_dealloc(JitClassType* self) {
    delete (ProxyTypeBlock*)self->JitClassProxyType;
    self->JitClassProxyType = nullptr;
    delete self->state;
    self->state = nullptr;
    delete self->WrapperFuncInfo;
    self->WrapperFuncInfo = nullptr;
    Py_TYPE(self)->tp_free((PyObject*)self);
}

PyTypeObject JitClassFactoryType = [] {
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "JitClassFactory";
    type.tp_basicsize = sizeof(JitClassType);
    type.tp_dealloc = (destructor)JitClassFactory_dealloc;
    type.tp_flags = Py_TPFLAGS_BASETYPE;
    type.tp_doc = "JitClassFactory objects";
    return type;
}();

// The template every class's proxy type is copied from; never readied itself.
static const PyTypeObject JitClassProxyType = [] {
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "JitClassProxy";
    type.tp_basicsize = sizeof(TavloClassProxy);
    type.tp_dealloc = (destructor)JitClassProxy_dealloc;
    // Instances hold the instances their properties point to, which can make cycles; an instance
    // of the bound class itself is tracked from the first one it holds (TrackHolder).
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    type.tp_traverse = (traverseproc)TraverseKept;
    type.tp_clear = (inquiry)JitClassProxy_clear;
    type.tp_free = PyObject_GC_Del;
    type.tp_weaklistoffset = offsetof(TavloClassProxy, weakrefs);
    type.tp_doc = "JitClassProxy objects";
    type.tp_init = (initproc)JitClassProxy_init;
    type.tp_new = JitClassProxy_new;
    return type;
}();

int PrepareJitClassFactoryType() {
    int rc = PyType_Ready(&JitClassFactoryType);
    __JitClassFactoryType_Prepared = rc == 0;  // a type that failed to ready is tried again, never used
    return rc;
}

JitClassType* NewJitClassFactoryType() {
    if (!__JitClassFactoryType_Prepared && PrepareJitClassFactoryType() < 0) return nullptr;
    JitClassType* self = (JitClassType*)JitClassFactoryType.tp_alloc(&JitClassFactoryType, 0);
    if (self == nullptr) return nullptr;
    bool made = Boundary(false, [&] {
        self->JitClassProxyType = &(new ProxyTypeBlock{JitClassProxyType, nullptr})->type;
        self->WrapperFuncInfo = new JitFuncInfo();
        return true;
    });
    if (!made) Py_CLEAR(self);  // frees what was made
    return self;
}

// The proxy type of the bound class type is or derives from, or null.
static ProxyTypeBlock* ProxyBlockOf(PyTypeObject* type) {
    for (PyTypeObject* t = type; t != nullptr; t = t->tp_base)
        if (t->tp_dealloc == (destructor)JitClassProxy_dealloc) return (ProxyTypeBlock*)t;
    return nullptr;
}

ClassTypeState* StateOfType(PyTypeObject* type) {
    ProxyTypeBlock* block = ProxyBlockOf(type);
    return block != nullptr ? block->state : nullptr;
}

TavloClassProxy* AsDerivedClassProxy(PyObject* obj) {
    return obj != nullptr && ProxyBlockOf(Py_TYPE(obj)) != nullptr ? (TavloClassProxy*)obj : nullptr;
}

// The text of the attribute name of obj when it is a str; empty when it is anything else. False,
// with an error set, when reading it raised.
static bool TextAttribute(PyObject* obj, const char* name, std::string& text) {
    Tavlo::Object value(PyObject_GetAttrString(obj, name));
    if (value.ptr() == nullptr) return false;
    text.clear();
    return !PyUnicode_Check((PyObject*)value.ptr()) || ConvertFromObject((PyObject*)value.ptr(), text);
}

// What the type shows of itself: the Python class's module (in its tp_name) and its docstring, or
// a line naming the native class. False, with an error set, when the class could not be read.
static bool DescribeType(ClassTypeState* state, PyObject* pyClass) {
    std::string module;
    if (!TextAttribute(pyClass, "__module__", module) || !TextAttribute(pyClass, "__doc__", state->doc))
        return false;
    state->fullName = module.empty() ? state->typeName : module + "." + state->typeName;
    if (state->doc.empty())
        state->doc = "Native C++ class " + state->info->NativeClassName() + ", bound by vemo.object.";
    return true;
}

static PyObject* ProxyType_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                      PyObject* kwnames);

int BuildJitClass(JitClassType* pClassType, JitClassInfo* pClassInfo, PyObject* pyClass) {
    PyTypeObject* type = pClassType->JitClassProxyType;
    ClassTypeState* state = new ClassTypeState();
    delete pClassType->state;
    pClassType->state = state;
    ((ProxyTypeBlock*)type)->state = state;
    state->info = pClassInfo;
    state->type = type;
    state->typeName = pClassInfo->Name();
    state->hash = pClassInfo->Hash();
    state->delName = state->typeName + ".__del__";
    state->packName = "vemo.Pack: " + state->typeName + ".serialize";
    state->unpackName = "vemo.Unpack: " + state->typeName + ".serialize";
    if (!DescribeType(state, pyClass)) return -1;
    BuildMembers(state, pyClass);
    if (PyErr_Occurred()) return -1;
    if (!state->getset.empty()) type->tp_getset = state->getset.data();
    type->tp_name = state->fullName.c_str();
    type->tp_doc = state->doc.c_str();
    type->tp_vectorcall = ProxyType_vectorcall;
    if (PyType_Ready(type) < 0 || AddClassSignature(state) < 0 || AddMethods(state) < 0) return -1;
    return PyDict_SetItemString(type->tp_dict, "__tavlo_class__", (PyObject*)pClassType);
}

// Takes the stubs of the type's class, building the library first when they are not loaded.
static bool EnsureStubs(ClassTypeState* state) {
    JitClassInfo* info = state->info;
    const char* name = state->typeName.c_str();
    if (info->Hash() != state->hash) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s: this type belongs to an earlier definition of %s; use the current one",
                     name, name);
        return false;
    }
    JitLib* lib = info->Lib();
    if (lib == nullptr || lib->Compiler(info->Lang()) == nullptr) {
        PyErr_Format(PyExc_NotImplementedError,
                     "%s: vemo has no compiler for this class's language; use lang=\"cpp\"", name);
        return false;
    }
    std::vector<std::string> scratch;
    int module = info->ModuleIndex();
    if (info->CheckNeedBuild() &&
        (lib->RaiseIfStillBroken(module) || !lib->GenAndBuild(scratch, false, nullptr)))
        return false;
    if (info->CheckNeedBuild() || info->NewStub() == nullptr) {
        if (lib->RaiseIfStillBroken(module)) return false;  // its module did not compile
        PyErr_Format(PyExc_RuntimeError, "%s: the library built from '%s' does not provide it", name,
                     lib->Path().c_str());
        return false;
    }
    state->newstub = info->NewStub();
    state->deallocstub = info->DeallocStub();
    state->serializestub = info->SerializStub();
    // Only members with a parameter of a decorated class keep a list to check calls against.
    auto resolve = [lib](ClassMember& member, std::vector<VarInfo>& params) {
        member.paramClasses.clear();
        bool any = false;
        for (VarInfo& param : params) {
            member.paramClasses.push_back(lib->FindClassByTypeName(param.type));
            any = any || member.paramClasses.back() != nullptr;
        }
        if (!any) member.paramClasses.clear();
    };
    resolve(state->ctor, info->InitFuncInfo().parameters);
    state->keepCount = 0;
    for (size_t i = 0; i < state->props.size() && i < info->Props().size(); i++) {
        state->props[i]->stub = info->Props()[i].getter;
        state->props[i]->setter = info->Props()[i].setter;
        std::vector<VarInfo> value{info->Props()[i]};
        resolve(*state->props[i], value);
        state->props[i]->keepSlot = state->props[i]->paramClasses.empty() ? -1 : state->keepCount++;
    }
    for (size_t j = 0; j < state->methods.size() && j < info->Funcs().size(); j++) {
        state->methods[j]->stub = info->Funcs()[j].stubfunc;
        resolve(*state->methods[j], info->Funcs()[j].parameters);
    }
    state->filled = true;
    return true;
}

// The constructor's arguments as the new stub takes them: none for the native default
// constructor, else one value per parameter of __init__. A new reference, or null with an error.
static PyObject* ConstructorArgs(ClassTypeState* state, PyObject* args, PyObject* kwds) {
    bool empty = PyTuple_GET_SIZE(args) == 0 && (kwds == nullptr || PyDict_GET_SIZE(kwds) == 0);
    if (empty) {
        Py_INCREF(args);
        return args;
    }
    if (!state->hasInit) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments", state->ctor.qualName.c_str());
        return nullptr;
    }
    PyObject* bound;
    if (kwds == nullptr && PyTuple_GET_SIZE(args) == state->ctor.binder.Count()) {
        Py_INCREF(args);  // every parameter by position: the tuple is already what the stub takes
        bound = args;
    } else {
        bound = state->ctor.binder.Bind(state->ctor.qualName.c_str(), args, kwds);
    }
    if (bound != nullptr && !state->ctor.paramClasses.empty() && !CheckNativeArgs(state->ctor, bound))
        Py_CLEAR(bound);
    return bound;
}

typedef void* (*NewStubPtr)(NimbalJitPtr, NimbalJitPtr);
typedef void (*DeallocStubPtr)(void*);

// Runs the native destructor; an exception it throws is reported as unraisable.
static void DestroyNative(ClassTypeState* state, void* instance) {
    if (state == nullptr || state->deallocstub == nullptr) return;
    DeallocBoundary((PyObject*)state->type, state->delName.c_str(),
                    [&] { ((DeallocStubPtr)state->deallocstub)(instance); });
}

// A new proxy of type with every field null (a new reference): the memory of a released
// instance when type is the bound class itself and one is kept, else the type's own allocation.
// An instance of the bound class itself is left untracked (TrackHolder); one of a Python subclass,
// which has a dictionary, is tracked. Null with MemoryError set.
static TavloClassProxy* AllocProxy(PyTypeObject* type, ClassTypeState* state) {
    if (type != state->type) return (TavloClassProxy*)type->tp_alloc(type, 0);
    if (state->spareCount == 0) {
        PyObject* op = type->tp_alloc(type, 0);
        if (op != nullptr) PyObject_GC_UnTrack(op);
        return (TavloClassProxy*)op;
    }
    PyObject* op = state->spare[--state->spareCount];
    memset((char*)op + sizeof(PyObject), 0, sizeof(TavloClassProxy) - sizeof(PyObject));
    PyObject_Init(op, type);
    return (TavloClassProxy*)op;
}

// Frees a released proxy, or keeps its memory for the next instance of its class.
static void FreeProxy(TavloClassProxy* self) {
    ClassTypeState* state = self->state;
    if (state != nullptr && Py_TYPE(self) == state->type &&
        state->spareCount < ClassTypeState::kSpareCount) {
        state->spare[state->spareCount++] = (PyObject*)self;
        return;
    }
    Py_TYPE(self)->tp_free((PyObject*)self);
}

static PyObject* CreateInstance(PyTypeObject* type, ClassTypeState* state, PyObject* args,
                                PyObject* kwds) {
    if (!state->filled && !EnsureStubs(state)) return nullptr;
    PyObject* bound = ConstructorArgs(state, args, kwds);
    if (bound == nullptr) return nullptr;
    TavloClassProxy* self = AllocProxy(type, state);
    if (self == nullptr) {
        Py_DECREF(bound);
        return nullptr;
    }
    self->classInfo = state->info;
    self->state = state;
    void* instance = nullptr;
    CallingInstance running(nullptr);  // what the constructor hands out belongs to no instance yet
    RunNative(state->ctor.qualName, bound, state->ctor.binder.Names(),
              [&] { instance = ((NewStubPtr)state->newstub)(self, bound); });
    Py_DECREF(bound);
    if (PyErr_Occurred() || instance == nullptr) {
        if (instance != nullptr) DestroyNative(state, instance);
        else if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError, "%s(): the native constructor made no instance",
                         state->ctor.qualName.c_str());
        Py_DECREF(self);
        return nullptr;
    }
    self->classInstance = instance;
    try {
        state->info->AddInstance(instance, self);
    } catch (...) {
        RaiseCaughtException();
        Py_DECREF(self);  // the native instance goes with it
        return nullptr;
    }
    return (PyObject*)self;
}

PyObject* WrapNativeInstance(JitClassInfo* info, void* native, PyObject* owner) {
    JitClassType* factory = info->GetJitClassType();
    ClassTypeState* state = factory ? StateOfType(factory->JitClassProxyType) : nullptr;
    if (state == nullptr) {
        PyErr_Format(PyExc_TypeError, "vemo: %s is not bound in this process",
                     info->NativeClassName().c_str());
        return nullptr;
    }
    if (!state->filled && !EnsureStubs(state)) return nullptr;
    TavloClassProxy* self = AllocProxy(state->type, state);
    if (self == nullptr) return nullptr;
    self->classInfo = info;
    self->state = state;
    try {
        info->AddInstance(native, self);
    } catch (...) {
        RaiseCaughtException();
        Py_DECREF(self);  // holds no native object yet
        return nullptr;
    }
    self->classInstance = native;
    if (owner != nullptr) {
        Py_INCREF(owner);
        self->owner = owner;
        TrackHolder(self);
    }
    return (PyObject*)self;
}

PyObject* JitClassProxy_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    ClassTypeState* state = StateOfType(type);
    if (state == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s is not a class bound by vemo.object", type->tp_name);
        return nullptr;
    }
    // The first instance may build the library.
    return Boundary(nullptr, [&] { return CreateInstance(type, state, args, kwds); });
}

// Calling a bound class itself, C(...): the instance is made straight away, with the arguments in
// the constructor's kept tuple. A Python subclass, which may have an __init__ of its own, and a
// call with keywords take the interpreter's way (tp_new, then tp_init).
static PyObject* ProxyType_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                      PyObject* kwnames) {
    PyTypeObject* type = (PyTypeObject*)callable;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    ProxyTypeBlock* block = ProxyBlockOf(type);
    if (kwnames != nullptr || block == nullptr || &block->type != type) {
        PyObject* tuple = PyTuple_New(nargs);
        PyObject* kwds = kwnames != nullptr && tuple != nullptr ? PyDict_New() : nullptr;
        bool ok = tuple != nullptr && (kwnames == nullptr || kwds != nullptr);
        for (Py_ssize_t i = 0; ok && i < nargs; i++) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(tuple, i, args[i]);
        }
        for (Py_ssize_t k = 0; ok && kwnames != nullptr && k < PyTuple_GET_SIZE(kwnames); k++)
            ok = PyDict_SetItem(kwds, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) == 0;
        PyObject* result = ok ? PyType_Type.tp_call(callable, tuple, kwds) : nullptr;
        Py_XDECREF(tuple);
        Py_XDECREF(kwds);
        return result;
    }
    ClassTypeState* state = block->state;
    ArgTuple& kept = state->ctor.args;
    PyObject* bound = kept.TakeFilled(args, nargs);
    if (bound == nullptr) return nullptr;
    PyObject* result = Boundary(nullptr, [&] { return CreateInstance(type, state, bound, nullptr); });
    kept.GiveFilled(bound);
    return result;
}

TavloClassProxy* NewTavloClassProxy(JitClassInfo*, PyTypeObject* type, PyObject* args) {
    PyObject* empty = nullptr;
    if (args == nullptr) args = empty = PyTuple_New(0);
    PyObject* proxy = args ? JitClassProxy_new(type, args, nullptr) : nullptr;
    Py_XDECREF(empty);
    return (TavloClassProxy*)proxy;
}

int JitClassProxy_init(TavloClassProxy*, PyObject*, PyObject*) { return 0; }

// The native instance goes first, while every instance it points to is still alive.
int JitClassProxy_clear(TavloClassProxy* self) {
    if (self->classInstance != nullptr) {
        void* instance = self->classInstance;
        self->classInstance = nullptr;
        self->classInfo->RemoveInstance(instance, self);
        if (self->owner == nullptr) DestroyNative(self->state, instance);
    }
    ReleaseKept(self);
    Py_CLEAR(self->owner);
    return 0;
}

// How deep the releases of instances nest on this thread, counted while they run without the
// interpreter's guard for deep releases, whose three calls cost about as much as the rest of a
// release. Of the initial-exec model, as the calling instance: one instruction each way.
static thread_local int s_releaseDepth __attribute__((tls_model("initial-exec"))) = 0;
static const int kUnguardedDepth = 40;

static inline void ClearAndFree(TavloClassProxy* self) {
    JitClassProxy_clear(self);
    FreeProxy(self);
}

void JitClassProxy_dealloc(TavloClassProxy* self) {
    PyObject_GC_UnTrack(self);
    if (self->weakrefs != nullptr) PyObject_ClearWeakRefs((PyObject*)self);
    // Long chains of kept instances are released without deep recursion: the first few levels
    // directly, the deeper ones under the interpreter's guard, which puts releases off once its
    // own levels are deep. A subclass's dealloc has its own guard.
    if (s_releaseDepth < kUnguardedDepth) {
        s_releaseDepth++;
        ClearAndFree(self);
        s_releaseDepth--;
        return;
    }
    Py_TRASHCAN_BEGIN(self, JitClassProxy_dealloc)
    ClearAndFree(self);
    Py_TRASHCAN_END
}
