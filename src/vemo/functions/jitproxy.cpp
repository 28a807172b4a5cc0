// The proxy of a decorated function: calls go straight to the native code; its attributes are
// those of the Python function it replaces, so help(), inspect and IDEs see a plain function.
#include "functions/jitproxy.h"

#include <structmember.h>

#include "module/boundary.h"

typedef struct {
    PyObject ob_base;
    vectorcallfunc vectorcall;
    JitFuncInfo* info;   // the description of func, reached on every call
    TavloFunc* func;     // a reference: the JitFunc that owns info
    PyObject* dict;      // __name__, __qualname__, __module__, __doc__, __wrapped__ and the user's
    PyObject* weakrefs;
} JitProxyObject;

static PyObject* JitProxy_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
    JitFuncInfo* info = ((JitProxyObject*)callable)->info;
    return Boundary(nullptr, [&] { return info->Call(args, PyVectorcall_NARGS(nargsf), kwnames); });
}

// Looked up on a class or an instance, the proxy stays itself, as a built-in function does.
static PyObject* JitProxy_get(PyObject* self, PyObject*, PyObject*) {
    Py_INCREF(self);
    return self;
}

static PyObject* JitProxy_repr(JitProxyObject* self) {
    PyObject* name = self->dict ? PyDict_GetItemString(self->dict, "__qualname__") : nullptr;
    if (name != nullptr && PyUnicode_Check(name))
        return PyUnicode_FromFormat("<vemo function %U at %p>", name, self);
    return PyUnicode_FromFormat("<vemo function %s at %p>", self->info->Name().c_str(), self);
}

static int JitProxy_traverse(JitProxyObject* self, visitproc visit, void* arg) {
    Py_VISIT(self->dict);
    Py_VISIT(self->func);
    return 0;
}

static int JitProxy_clear(JitProxyObject* self) {
    Py_CLEAR(self->dict);
    return 0;
}

static void JitProxy_dealloc(JitProxyObject* self) {
    PyObject_GC_UnTrack(self);
    if (self->weakrefs != nullptr) PyObject_ClearWeakRefs((PyObject*)self);
    JitProxy_clear(self);
    Py_CLEAR(self->func);
    Py_TYPE(self)->tp_free((PyObject*)self);
}

// A decorated function pickles by reference, as a Python function does: its qualified name, which
// pickle looks up in its __module__ and refuses unless that finds this very proxy. A new reference.
static PyObject* JitProxy_reduce(JitProxyObject* self, PyObject*) {
    PyObject* name = self->dict ? PyDict_GetItemString(self->dict, "__qualname__") : nullptr;
    if (name == nullptr || !PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "cannot pickle native function %s: it has no qualified name",
                     self->info->Name().c_str());
        return nullptr;
    }
    Py_INCREF(name);
    return name;
}

static PyMethodDef JitProxy_methods[] = {
    {"__reduce__", (PyCFunction)JitProxy_reduce, METH_NOARGS,
     "A decorated function pickles by its module and qualified name."},
    {nullptr, nullptr, 0, nullptr}};

static PyMemberDef JitProxy_members[] = {
    {"__self__", T_OBJECT, offsetof(JitProxyObject, func), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

static PyGetSetDef JitProxy_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyTypeObject JitProxyType = [] {
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "vemo.JitProxy";
    type.tp_basicsize = sizeof(JitProxyObject);
    type.tp_dealloc = (destructor)JitProxy_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    type.tp_vectorcall_offset = offsetof(JitProxyObject, vectorcall);
    type.tp_call = PyVectorcall_Call;
    type.tp_repr = (reprfunc)JitProxy_repr;
    type.tp_traverse = (traverseproc)JitProxy_traverse;
    type.tp_clear = (inquiry)JitProxy_clear;
    type.tp_free = PyObject_GC_Del;
    type.tp_descr_get = JitProxy_get;
    type.tp_dictoffset = offsetof(JitProxyObject, dict);
    type.tp_weaklistoffset = offsetof(JitProxyObject, weakrefs);
    type.tp_members = JitProxy_members;
    type.tp_methods = JitProxy_methods;
    type.tp_getset = JitProxy_getset;
    type.tp_doc = "a function whose body is native code, made by vemo.func";
    return type;
}();

// The proxy's attributes, as functools.update_wrapper sets them: the Python function's identity
// and attributes, a short line for __doc__ (its docstring is the C++ body), the function itself as
// __wrapped__. False with an error set.
static bool TakeIdentity(JitProxyObject* proxy, PyObject* pyFunc) {
    PyObject* dict = PyObject_GenericGetDict((PyObject*)proxy, nullptr);  // a new reference
    if (dict == nullptr) return false;
    Tavlo::Object held((NimbalJitPtr)dict);
    PyObject* own = PyObject_GenericGetDict(pyFunc, nullptr);
    if (own == nullptr || PyDict_Update(dict, own) < 0) {
        Py_XDECREF(own);
        return false;
    }
    Py_DECREF(own);
    // The names, interned once: every decoration sets them (the first four copied from pyFunc).
    static PyObject* names[6];
    if (names[5] == nullptr) {
        const char* texts[6] = {"__module__",      "__name__", "__qualname__",
                                "__annotations__", "__doc__",  "__wrapped__"};
        for (int i = 0; i < 6; i++)
            if (names[i] == nullptr && (names[i] = PyUnicode_InternFromString(texts[i])) == nullptr)
                return false;
    }
    for (int i = 0; i < 4; i++) {
        PyObject* value = PyObject_GetAttr(pyFunc, names[i]);
        if (value == nullptr) return false;
        int rc = PyDict_SetItem(dict, names[i], value);
        Py_DECREF(value);
        if (rc < 0) return false;
    }
    std::string line = "Native code of " + proxy->info->Name() +
                       ", built by vemo.func from its C++ body.";
    PyObject* doc = PyUnicode_FromStringAndSize(line.data(), (Py_ssize_t)line.size());
    int rc = doc ? PyDict_SetItem(dict, names[4], doc) : -1;
    Py_XDECREF(doc);
    return rc == 0 && PyDict_SetItem(dict, names[5], pyFunc) == 0;
}

PyObject* NewJitProxy(TavloFunc* jitFunc, PyObject* pyFunc) {
    static bool ready = false;
    if (!ready && PyType_Ready(&JitProxyType) < 0) return nullptr;
    ready = true;
    JitProxyObject* proxy = PyObject_GC_New(JitProxyObject, &JitProxyType);
    if (proxy == nullptr) return nullptr;
    proxy->vectorcall = JitProxy_vectorcall;
    proxy->info = jitFunc->funcInfo;
    Py_INCREF(jitFunc);
    proxy->func = jitFunc;
    proxy->dict = nullptr;
    proxy->weakrefs = nullptr;
    PyObject_GC_Track(proxy);
    if (!TakeIdentity(proxy, pyFunc)) Py_CLEAR(proxy);
    return (PyObject*)proxy;
}
