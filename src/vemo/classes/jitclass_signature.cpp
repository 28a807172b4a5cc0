// The __signature__ of a bound class: the parameters of its Python __init__ without self, for
// inspect.signature and help(); Python subclasses that define their own constructor show theirs.
#include "classes/jitclassproxy.h"

typedef struct {
    PyObject ob_base;
    ClassTypeState* state;
} ClassSignatureObject;

// Whether instances of type (the bound class or a Python class derived from it) are made by the
// constructor of state: no class before it in the MRO defines __init__ or __new__.
static bool UsesNativeConstructor(PyTypeObject* type, ClassTypeState* state) {
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro != nullptr && i < PyTuple_GET_SIZE(mro); i++) {
        PyTypeObject* base = (PyTypeObject*)PyTuple_GET_ITEM(mro, i);
        if (base == state->type) return true;
        PyObject* dict = base->tp_dict;
        if (dict != nullptr && (PyDict_GetItemString(dict, "__init__") != nullptr ||
                                PyDict_GetItemString(dict, "__new__") != nullptr))
            return false;
    }
    return false;
}

// inspect's signature of the Python __init__ less its first parameter, or an empty one for a class
// without __init__: a new reference, or null with an error set.
static PyObject* ConstructorSignature(ClassTypeState* state) {
    Tavlo::Object inspect(PyImport_ImportModule("inspect"));
    if (inspect.ptr() == nullptr) return nullptr;
    PyObject* module = (PyObject*)inspect.ptr();
    PyObject* init = (PyObject*)state->ctor.pyFunc.ptr();
    if (init == nullptr) return PyObject_CallMethod(module, "Signature", nullptr);
    Tavlo::Object sig(PyObject_CallMethod(module, "signature", "O", init));
    if (sig.ptr() == nullptr) return nullptr;
    Tavlo::Object params(PyObject_GetAttrString((PyObject*)sig.ptr(), "parameters"));
    Tavlo::Object values(params.ptr() ? PyMapping_Values((PyObject*)params.ptr()) : nullptr);
    if (values.ptr() == nullptr) return nullptr;
    PyObject* list = (PyObject*)values.ptr();
    Tavlo::Object rest(PyList_GetSlice(list, 1, PyList_GET_SIZE(list)));
    Tavlo::Object replace(PyObject_GetAttrString((PyObject*)sig.ptr(), "replace"));
    Tavlo::Object kwargs(Py_BuildValue("{sO}", "parameters", (PyObject*)rest.ptr()));
    Tavlo::Object empty(PyTuple_New(0));
    if (rest.ptr() == nullptr || replace.ptr() == nullptr || kwargs.ptr() == nullptr ||
        empty.ptr() == nullptr)
        return nullptr;
    return PyObject_Call((PyObject*)replace.ptr(), (PyObject*)empty.ptr(), (PyObject*)kwargs.ptr());
}

// None for a class whose own constructor inspect reads by itself.
static PyObject* ClassSignature_get(PyObject* self, PyObject* obj, PyObject* type) {
    ClassTypeState* state = ((ClassSignatureObject*)self)->state;
    PyTypeObject* of = type != nullptr ? (PyTypeObject*)type : Py_TYPE(obj);
    return Boundary(nullptr, [&]() -> PyObject* {
        if (!PyType_Check((PyObject*)of) || !UsesNativeConstructor(of, state)) Py_RETURN_NONE;
        return ConstructorSignature(state);
    });
}

static PyTypeObject ClassSignatureType = [] {
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "vemo.JitClassSignature";
    type.tp_basicsize = sizeof(ClassSignatureObject);
    type.tp_dealloc = (destructor)PyObject_Del;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_descr_get = ClassSignature_get;
    type.tp_doc = "the signature of a class bound by vemo.object";
    return type;
}();

int AddClassSignature(ClassTypeState* state) {
    if (PyType_Ready(&ClassSignatureType) < 0) return -1;
    ClassSignatureObject* sig = PyObject_New(ClassSignatureObject, &ClassSignatureType);
    if (sig == nullptr) return -1;
    sig->state = state;
    int rc = PyDict_SetItemString(state->type->tp_dict, "__signature__", (PyObject*)sig);
    Py_DECREF(sig);
    return rc;
}
