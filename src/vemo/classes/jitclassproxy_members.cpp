// Properties and methods of the class proxy types: each reaches its native stub through a record
// that knows its name, so a missing stub or a native exception becomes an error naming the member.
#include "classes/calling_instance.h"
#include "classes/jitclassproxy.h"

typedef NimbalJitPtr (*GetterPtr)(NimbalJitPtr, void*);
typedef int (*SetterPtr)(NimbalJitPtr, NimbalJitPtr);
typedef NimbalJitPtr (*MethodPtr)(NimbalJitPtr, NimbalJitPtr);

// Why self cannot run member (with stub): the error set, null returned.
static __attribute__((noinline)) TavloClassProxy* NotReady(PyObject* self, ClassMember* member,
                                                           void* stub) {
    TavloClassProxy* proxy = AsClassProxy(self);
    if (proxy == nullptr || proxy->state != member->owner)
        PyErr_Format(PyExc_TypeError, "%s needs an instance of %s made from its current definition, "
                     "got %s", member->qualName.c_str(), member->owner->typeName.c_str(),
                     Py_TYPE(self)->tp_name);
    else if (stub == nullptr)
        PyErr_Format(PyExc_RuntimeError, "%s: the loaded library has no native code for this member",
                     member->qualName.c_str());
    else
        PyErr_Format(PyExc_RuntimeError, "%s: this %s has no native instance",
                     member->qualName.c_str(), member->owner->typeName.c_str());
    return nullptr;
}

// The proxy self, when it holds a native instance and member has a stub; else null with an error.
static inline TavloClassProxy* Ready(PyObject* self, ClassMember* member, void* stub) {
    TavloClassProxy* proxy = AsClassProxy(self);
    if (proxy != nullptr && proxy->state == member->owner && stub != nullptr &&
        proxy->classInstance != nullptr)
        return proxy;
    return NotReady(self, member, stub);
}

// The result of a stub that hands back a new reference: null when an error is set.
static PyObject* Result(PyObject* result) {
    if (PyErr_Occurred()) {
        Py_XDECREF(result);
        return nullptr;
    }
    if (result == nullptr) Py_RETURN_NONE;  // an empty Tavlo::Object: no value
    return result;
}

// Whether value may stand for a pointer to an instance of expected; TypeError naming the member and
// what when it may not.
static bool CheckNativeValue(ClassMember& member, JitClassInfo* expected, PyObject* value,
                             const std::string& what) {
    if (value == Py_None) return true;  // a null pointer
    TavloClassProxy* proxy = AsClassProxy(value);
    if (proxy != nullptr && proxy->classInfo == expected && proxy->state->hash == expected->Hash())
        return true;
    PyErr_Format(PyExc_TypeError, "%s%s must be %s%s, not %s", member.qualName.c_str(), what.c_str(),
                 expected->Name().c_str(),
                 proxy && proxy->classInfo == expected ? " made from its current definition" : "",
                 Py_TYPE(value)->tp_name);
    return false;
}

// The property's value: a new reference, or null with an error set.
static PyObject* GetProperty(PyObject* self, ClassMember* member) {
    if (Ready(self, member, member->stub) == nullptr) return nullptr;
    PyObject* result = nullptr;
    CallingInstance running(self);
    RunNative(member->qualName,
              [&] { result = (PyObject*)((GetterPtr)member->stub)(self, nullptr); });
    return Result(result);
}

static int SetProperty(PyObject* self, PyObject* value, ClassMember* member) {
    if (value == nullptr) {
        PyErr_Format(PyExc_AttributeError, "%s: a native property cannot be deleted",
                     member->qualName.c_str());
        return -1;
    }
    TavloClassProxy* proxy = Ready(self, member, member->setter);
    if (proxy == nullptr) return -1;
    bool keeps = member->keepSlot >= 0;
    if (keeps && (!CheckNativeValue(*member, member->paramClasses[0], value, "") ||
                  !HasKeptSlots(proxy)))
        return -1;
    RunNative(member->qualName, [&] { ((SetterPtr)member->setter)(self, value); });
    if (keeps) KeepTarget(proxy, member, value, !PyErr_Occurred());
    if (!PyErr_Occurred()) return 0;
    // A value the native type cannot take; a native exception already names the property.
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) PrefixPythonError(member->qualName + ": ");
    return -1;
}

// The interpreter's entries: what the member's code throws becomes a Python error.
static PyObject* ProxyGet(PyObject* self, void* closure) {
    return Boundary(nullptr, [&] { return GetProperty(self, (ClassMember*)closure); });
}

static int ProxySet(PyObject* self, PyObject* value, void* closure) {
    return Boundary(-1, [&] { return SetProperty(self, value, (ClassMember*)closure); });
}

bool CheckNativeArgs(ClassMember& member, PyObject* bound) {
    for (size_t i = 0; i < member.paramClasses.size(); i++) {
        JitClassInfo* expected = member.paramClasses[i];
        if (expected == nullptr || (Py_ssize_t)i >= PyTuple_GET_SIZE(bound)) continue;
        std::string what = "() argument " + std::to_string(i + 1);
        if (!CheckNativeValue(member, expected, PyTuple_GET_ITEM(bound, i), what)) return false;
    }
    return true;
}

// A method of a proxy type: callable with the instance first, bound through the descriptor protocol.
typedef struct {
    PyObject ob_base;
    vectorcallfunc vectorcall;
    ClassMember* member;
} JitMethodObject;

// The method's result: a new reference, or null with an error set.
static PyObject* CallMethod(ClassMember* member, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%s() needs a %s instance", member->qualName.c_str(),
                     member->owner->typeName.c_str());
        return nullptr;
    }
    PyObject* self = args[0];
    if (Ready(self, member, member->stub) == nullptr) return nullptr;
    Py_ssize_t count = nargs - 1;
    PyObject* bound;
    // Every argument by position, the common call: filled into the kept tuple, without the binder,
    // which takes every other call.
    bool filled = kwnames == nullptr && count == member->binder.Count();
    if (filled) {
        bound = member->args.TakeFilled(args + 1, count);
        if (bound == nullptr) return nullptr;
    } else {
        bound = member->args.Take(member->binder.Count());
        if (bound == nullptr) return nullptr;
        if (!member->binder.BindInto(member->qualName.c_str(), bound, args + 1, count, kwnames)) {
            member->args.Give(bound);
            return nullptr;
        }
    }
    PyObject* result = nullptr;
    CallingInstance running(self);
    if (member->paramClasses.empty() || CheckNativeArgs(*member, bound))
        RunNative(member->qualName, bound, member->binder.Names(),
                  [&] { result = (PyObject*)((MethodPtr)member->stub)(self, bound); });
    if (filled) member->args.GiveFilled(bound);
    else member->args.Give(bound);
    return Result(result);
}

static PyObject* JitMethod_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                      PyObject* kwnames) {
    return Boundary(nullptr, [&] {
        return CallMethod(((JitMethodObject*)callable)->member, args, nargsf, kwnames);
    });
}

// A new reference: the method itself when looked up on the type, else bound to obj.
static PyObject* JitMethod_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// New references to the method's name and qualified name.
static PyObject* JitMethod_name(JitMethodObject* self, void*) {
    return PyUnicode_FromString(self->member->name.c_str());
}

static PyObject* JitMethod_qualname(JitMethodObject* self, void*) {
    return PyUnicode_FromString(self->member->qualName.c_str());
}

// A new reference to the function of the Python class the method was declared by, from which
// inspect.signature reads its parameters.
static PyObject* JitMethod_wrapped(JitMethodObject* self, void*) {
    PyObject* func = (PyObject*)self->member->pyFunc.ptr();
    if (func == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "__wrapped__");
        return nullptr;
    }
    Py_INCREF(func);
    return func;
}

static PyObject* JitMethod_doc(JitMethodObject* self, void*) {
    ClassMember* member = self->member;
    return PyUnicode_FromFormat("Native method %s::%s, bound by vemo.object.",
                                member->owner->info->NativeClassName().c_str(), member->name.c_str());
}

// A new reference to the bound class the method belongs to.
static PyObject* JitMethod_objclass(JitMethodObject* self, void*) {
    PyObject* type = (PyObject*)self->member->owner->type;
    Py_INCREF(type);
    return type;
}

static PyObject* JitMethod_repr(JitMethodObject* self) {
    return PyUnicode_FromFormat("<vemo method %s>", self->member->qualName.c_str());
}

static PyGetSetDef JitMethod_getset[] = {
    {"__name__", (getter)JitMethod_name, nullptr, nullptr, nullptr},
    {"__qualname__", (getter)JitMethod_qualname, nullptr, nullptr, nullptr},
    {"__doc__", (getter)JitMethod_doc, nullptr, nullptr, nullptr},
    {"__wrapped__", (getter)JitMethod_wrapped, nullptr, nullptr, nullptr},
    {"__objclass__", (getter)JitMethod_objclass, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyTypeObject JitMethodType = [] {
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "vemo.JitMethod";
    type.tp_basicsize = sizeof(JitMethodObject);
    type.tp_dealloc = (destructor)PyObject_Del;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    type.tp_vectorcall_offset = offsetof(JitMethodObject, vectorcall);
    type.tp_call = PyVectorcall_Call;
    type.tp_descr_get = JitMethod_get;
    type.tp_getset = JitMethod_getset;
    type.tp_repr = (reprfunc)JitMethod_repr;
    type.tp_doc = "a method of a class bound by vemo.object";
    return type;
}();

static std::unique_ptr<ClassMember> NewMember(ClassTypeState* state, const std::string& name) {
    std::unique_ptr<ClassMember> member(new ClassMember());
    member->owner = state;
    member->name = name;
    member->qualName = state->typeName + "." + name;
    return member;
}

// The Python function name of pyClass, bound to params for calls; an error is left set on failure.
// The member keeps the function, which shows the method's signature.
static void BindFrom(ClassMember& member, PyObject* pyClass, std::vector<VarInfo>& params) {
    member.pyFunc = Tavlo::Object(PyObject_GetAttrString(pyClass, member.name.c_str()));
    if (member.pyFunc.ptr() != nullptr) member.binder.SetFrom((PyObject*)member.pyFunc.ptr(), params);
}

// The text of a property's descriptor: its type and the native member it reaches.
static std::string PropertyDoc(const VarInfo& prop) {
    std::string type = prop.type.empty() ? "Tavlo::Object" : prop.type;
    if (!prop.bindto.empty()) return prop.name + ": " + type + ", the native field " + prop.bindto;
    return prop.name + ": " + type + ", read by get" + prop.name + "() and written by set" + prop.name +
           "(value)";
}

void BuildMembers(ClassTypeState* state, PyObject* pyClass) {
    JitClassInfo* info = state->info;
    state->ctor.owner = state;
    state->ctor.name = info->InitFuncName();
    state->ctor.qualName = state->typeName + "." + state->ctor.name;
    state->hasInit = info->HaveInitFunc();
    if (state->hasInit) BindFrom(state->ctor, pyClass, info->InitFuncInfo().parameters);
    for (VarInfo& prop : info->Props()) {
        state->props.push_back(NewMember(state, prop.name));
        state->props.back()->doc = PropertyDoc(prop);
    }
    for (auto& prop : state->props)
        state->getset.push_back({prop->name.c_str(), ProxyGet, ProxySet, prop->doc.c_str(),
                                 prop.get()});
    if (!state->getset.empty()) state->getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    for (ClassFuncInfo& func : info->Funcs()) {
        state->methods.push_back(NewMember(state, func.name));
        BindFrom(*state->methods.back(), pyClass, func.parameters);
    }
}

int AddMethods(ClassTypeState* state) {
    if (!state->methods.empty() && PyType_Ready(&JitMethodType) < 0) return -1;
    for (auto& member : state->methods) {
        JitMethodObject* method = PyObject_New(JitMethodObject, &JitMethodType);
        if (method == nullptr) return -1;
        method->vectorcall = JitMethod_vectorcall;
        method->member = member.get();
        int rc = PyDict_SetItemString(state->type->tp_dict, member->name.c_str(), (PyObject*)method);
        Py_DECREF(method);
        if (rc < 0) return -1;
    }
    PyType_Modified(state->type);
    return 0;
}
