// JitClassFactory and the class proxy types: the interpreter side of a decorated native class.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "functions/arg_binder.h"
#include "functions/arg_tuple.h"
#include "classes/jitclassinfo.h"
#include "classes/proxy_object.h"
#include "host/native_jit_host.h"
#include "module/boundary.h"

struct ClassTypeState;

// One property or method of one proxy type: what the interpreter's slots need to reach its stub.
struct ClassMember {
    ClassTypeState* owner = nullptr;
    std::string name;
    std::string qualName;    // "Class.member", for messages
    std::string doc;         // properties only: the text of their descriptor
    Tavlo::Object pyFunc;    // methods and the constructor: the function of the Python class
    void* stub = nullptr;    // the getter or the method stub
    void* setter = nullptr;  // properties only
    ArgBinder binder;        // methods only
    ArgTuple args;           // methods and constructor: the tuple calls hand their arguments in
    // Per parameter (for a property, its value): the class it must be, or null; empty when no
    // parameter names a decorated class.
    std::vector<JitClassInfo*> paramClasses;
    // A property of a decorated class: the instance's slot that keeps its target alive; else -1.
    int keepSlot = -1;
};

// The members of one proxy type and the stubs its instances run on. Made when the class is
// decorated; the stubs are taken at the first instance and then stay, so instances made from this
// type keep running the code they were made with.
struct ClassTypeState {
    JitClassInfo* info = nullptr;
    PyTypeObject* type = nullptr;
    std::string typeName;
    std::string fullName;  // "module.Class", the type's tp_name: it gives the type its __module__
    std::string doc;       // the type's __doc__
    std::string hash;  // of the source this type was made from
    // Names for errors: "Class.__del__", "vemo.Pack: Class.serialize" and the Unpack one
    std::string delName, packName, unpackName;
    bool filled = false;
    void* newstub = nullptr;
    void* deallocstub = nullptr;
    void* serializestub = nullptr;
    bool hasInit = false;
    ClassMember ctor;  // the constructor: binder, parameter classes, "Class.__init__"
    std::vector<std::unique_ptr<ClassMember>> props, methods;
    std::vector<PyGetSetDef> getset;
    int keepCount = 0;  // the slots of each instance's kept array: one per class-typed property
    // Released instances of the type itself, untracked, their memory kept for the next ones.
    static const int kSpareCount = 8;
    PyObject* spare[kSpareCount] = {};
    int spareCount = 0;
    ~ClassTypeState() {
        while (spareCount > 0) PyObject_GC_Del(spare[--spareCount]);
    }
};

typedef struct _JitClassType_ {
    PyObject ob_base;
    PyTypeObject* JitClassProxyType;  // owned
    JitFuncInfo* WrapperFuncInfo;     // owned
    JitClassInfo* classInfo;          // belongs to the library's map
    int ModuleIndex;
    JitLib* Lib;
    ClassTypeState* state;            // owned
} JitClassType;


extern PyTypeObject JitClassFactoryType;

int PrepareJitClassFactoryType();
// A new factory with an unready copy of the proxy template (a new reference), or null with an error.
JitClassType* NewJitClassFactoryType();
// Fills and readies the factory's proxy type from the description and the Python class. 0, or -1
// with an error set.
int BuildJitClass(JitClassType* pClassType, JitClassInfo* pClassInfo, PyObject* pyClass);
// A new proxy of type (a bound class or a Python subclass of one) with a new native instance made
// from args; a new reference, or null with an error set.
TavloClassProxy* NewTavloClassProxy(JitClassInfo* pClassInfo, PyTypeObject* type, PyObject* args);
// A new instance of info's current class for native: owning it when owner is null, else a view
// that keeps owner alive. A new reference, or null with an error set, native then staying the
// caller's.
PyObject* WrapNativeInstance(JitClassInfo* info, void* native, PyObject* owner);
PyObject* JitClassProxy_new(PyTypeObject* type, PyObject* args, PyObject* kwds);
int JitClassProxy_init(TavloClassProxy* self, PyObject* args, PyObject* kwds);
// Destroys the native instance, then releases what its properties kept.
int JitClassProxy_clear(TavloClassProxy* self);
// The state of the bound class type is or derives from, or null.
ClassTypeState* StateOfType(PyTypeObject* type);

// Pickling (jitclassproxy_pickle.cpp). Gives the readied type of pyClass __reduce_ex__, which
// pickle, copy.copy and copy.deepcopy use; -1 with an error set.
int AddPickling(PyTypeObject* type, PyObject* pyClass);
// vemo._restore_instance, which pickles name as the reconstructor of an instance: calling it with
// (module, qualname, payload) gives a new instance of the bound class module.qualname whose
// serialize reads the payload. A new reference, or null with an error set.
PyObject* NewRestorer();

// Members (jitclassproxy_members.cpp): the getset entries and method objects of a proxy type.
void BuildMembers(ClassTypeState* state, PyObject* pyClass);
// Adds the method objects of the state to its readied type's dictionary; -1 with an error set.
int AddMethods(ClassTypeState* state);
// Adds the type's __signature__ (jitclass_signature.cpp); -1 with an error set.
int AddClassSignature(ClassTypeState* state);
// Checks each value of a bound tuple whose parameter names a decorated class: the value must be an
// instance of that class made from its current source, or None. False, with TypeError set.
bool CheckNativeArgs(ClassMember& member, PyObject* bound);

// Keep-alive of property targets (jitclassproxy_keep.cpp).
// An instance of a bound class itself holds no reference when it is made, so the collector does
// not track it (nothing it holds can close a cycle) until it holds one: an owner or a kept target.
void TrackHolder(TavloClassProxy* self);
// Makes sure self has its kept array, before a setter stores a pointer, and that the collector
// tracks self; false with MemoryError.
bool HasKeptSlots(TavloClassProxy* self);
// After the setter of member ran with value (stored: it returned without error): the member's slot
// keeps value instead of the previous target, or, after a failure, beside it.
void KeepTarget(TavloClassProxy* self, ClassMember* member, PyObject* value, bool stored);
// Releases every kept target; the native instance must be gone already.
void ReleaseKeptArray(TavloClassProxy* self);
inline void ReleaseKept(TavloClassProxy* self) {
    if (self->kept != nullptr) ReleaseKeptArray(self);  // most instances never kept one
}
int TraverseKept(TavloClassProxy* self, visitproc visit, void* arg);

// Runs call, which calls a native stub of the member qualName. What the stub throws becomes a Python
// error: a failed conversion or host operation the error it stands for (naming the parameter of
// names whose value in args it came from), std::bad_alloc MemoryError, any other exception
// RuntimeError naming the member.
template <class F>
void RunNative(const std::string& qualName, PyObject* args, const std::vector<PyObject*>& names,
               F call) {
    try {
        call();
    } catch (...) {
        RaiseCaughtException(qualName.c_str(), "", args, names);
    }
}

// The same for a stub that takes no bound arguments: a property, serialize.
template <class F>
void RunNative(const std::string& qualName, F call) {
    RunNative(qualName, nullptr, kNoArgumentNames, call);
}
