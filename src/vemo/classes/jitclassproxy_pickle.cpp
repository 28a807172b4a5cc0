// Pickling and copying of bound-class instances: an instance of a class bound with
// serialization=1 reduces to what its serialize writes and the module and qualified name of its
// class.
#include "classes/jitclassproxy.h"

#include "classes/jitclassinfo.h"
#include "describe/pickle_names.h"
#include "module/boundary.h"
#include "pack/PackEngine.h"

// The state of o's bound class; null for an instance of anything else (a Python subclass too).
static ClassTypeState* BoundStateOf(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    return type->tp_dealloc == (destructor)JitClassProxy_dealloc ? StateOfType(type) : nullptr;
}

// vemo._restore_instance, the reconstructor pickles name: made with the module, kept for the
// process (borrowed).
static PyObject* s_restorer = nullptr;

// The reduction of an instance for pickle and copy: (vemo._restore_instance, (module, qualname,
// payload)), the payload being what serialize writes; TypeError naming the class for an instance
// that cannot be written.
static PyObject* ReduceInstance(PyObject* self) {
    ClassTypeState* state = BoundStateOf(self);
    const char* name = Py_TYPE(self)->tp_name;
    if (state == nullptr)
        return PyErr_Format(PyExc_TypeError,
                            "cannot pickle '%s' object: only instances of a bound class itself "
                            "pickle, not of a Python subclass of one",
                            name);
    PyObject *module, *qualname;
    if (!state->info->support_serialization())
        return PyErr_Format(PyExc_TypeError,
                            "cannot pickle '%s' object: decorate the class with "
                            "@vemo.object(serialization=1) and give the C++ class a serialize "
                            "method to pickle and copy its instances",
                            name);
    if (!PickleNameOf(state->type, module, qualname))
        return PyErr_Format(PyExc_TypeError,
                            "cannot pickle '%s' object: its class has no module and qualified "
                            "name to be found by",
                            name);
    PyObject* payload = PackEngine::PayloadOf(self);
    PyObject* restore = s_restorer;
    PyObject* reduced = payload ? PyTuple_New(2) : nullptr;
    PyObject* args = reduced ? PyTuple_New(3) : nullptr;
    if (args == nullptr) {
        Py_XDECREF(reduced);
        Py_XDECREF(payload);
        return nullptr;
    }
    Py_INCREF(module);
    Py_INCREF(qualname);
    PyTuple_SET_ITEM(args, 0, module);
    PyTuple_SET_ITEM(args, 1, qualname);
    PyTuple_SET_ITEM(args, 2, payload);
    // Texts and bytes make no cycle: the collector need not visit the tuple while pickle's memo
    // keeps it for the rest of the stream.
    PyObject_GC_UnTrack(args);
    Py_INCREF(restore);
    PyTuple_SET_ITEM(reduced, 0, restore);
    PyTuple_SET_ITEM(reduced, 1, args);
    return reduced;
}

static PyObject* Proxy_reduce_ex(PyObject* self, PyObject*) {
    return Boundary(nullptr, [&] { return ReduceInstance(self); });
}

static PyMethodDef s_reduceDef = {"__reduce_ex__", (PyCFunction)Proxy_reduce_ex, METH_O,
                                  "Instances of classes bound with serialization=1 pickle and copy "
                                  "through their serialize method."};

// The reducer copyreg's dispatch table names for every bound class: pickle and copy call it with
// the instance, without looking up and binding its __reduce_ex__ first.
static PyObject* Proxy_reduce(PyObject*, PyObject* instance) {
    return Boundary(nullptr, [&] { return ReduceInstance(instance); });
}

static PyMethodDef s_dispatchDef = {"_reduce_instance", (PyCFunction)Proxy_reduce, METH_O,
                                    "Reduces an instance of a bound class for pickle and copy."};

// Enters type in copyreg.dispatch_table, which keeps it as long as the process, as the bound
// classes are kept; -1 with an error set when it cannot.
static int AddToDispatchTable(PyTypeObject* type) {
    static PyObject* reducer = nullptr;  // kept for the process
    if (reducer == nullptr) reducer = PyCFunction_New(&s_dispatchDef, nullptr);
    PyObject* copyreg = reducer ? PyImport_ImportModule("copyreg") : nullptr;
    PyObject* table = copyreg ? PyObject_GetAttrString(copyreg, "dispatch_table") : nullptr;
    int rc = table ? PyObject_SetItem(table, (PyObject*)type, reducer) : -1;
    Py_XDECREF(table);
    Py_XDECREF(copyreg);
    return rc;
}

int AddPickling(PyTypeObject* type, PyObject* pyClass) {
    if (!RememberPickleName(type, pyClass) || AddToDispatchTable(type) < 0) return -1;
    PyObject* method = PyDescr_NewMethod(type, &s_reduceDef);
    int rc = method ? PyDict_SetItemString(type->tp_dict, "__reduce_ex__", method) : -1;
    Py_XDECREF(method);
    PyType_Modified(type);
    return rc;
}

// The bound class module.qualname; the last one found is kept, since the instances of one pickle
// stream share the same name objects. A borrowed reference, or null with an error set.
static PyTypeObject* ClassNamed(PyObject* module, PyObject* qualname) {
    static PyObject *lastModule = nullptr, *lastQualname = nullptr, *lastClass = nullptr;
    if (module == lastModule && qualname == lastQualname) return (PyTypeObject*)lastClass;
    PyObject* found = FindByPickleName(module, qualname);
    if (found == nullptr) return nullptr;
    if (!PyType_Check(found) ||
        ((PyTypeObject*)found)->tp_dealloc != (destructor)JitClassProxy_dealloc) {
        PyErr_Format(PyExc_TypeError, "vemo: %U.%U is not a bound class, it is %R", module,
                     qualname, found);
        Py_DECREF(found);
        return nullptr;
    }
    Py_INCREF(module);
    Py_INCREF(qualname);
    Py_XSETREF(lastModule, module);
    Py_XSETREF(lastQualname, qualname);
    Py_XSETREF(lastClass, found);
    return (PyTypeObject*)found;
}

static PyObject* RestoreInstance(PyObject* args) {
    if (args == nullptr || PyTuple_GET_SIZE(args) != 3 || !PyUnicode_Check(PyTuple_GET_ITEM(args, 0)) ||
        !PyUnicode_Check(PyTuple_GET_ITEM(args, 1)))
        return PyErr_Format(PyExc_TypeError,
                            "_restore_instance() takes a module name, a qualified name and bytes");
    PyTypeObject* type = ClassNamed(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1));
    if (type == nullptr) return nullptr;
    PyObject* payload = PyTuple_GET_ITEM(args, 2);
    if (PyBytes_CheckExact(payload)) {  // what pickles hold: read in place
        // Texts and bytes make no cycle: as the collector would at its next pass, the tuple is
        // left out of its passes while the unpickler's memo keeps it.
        if (PyUnicode_CheckExact(PyTuple_GET_ITEM(args, 0)) &&
            PyUnicode_CheckExact(PyTuple_GET_ITEM(args, 1)) && PyTuple_CheckExact(args))
            PyObject_GC_UnTrack(args);
        return PackEngine::InstanceFromPayload(type, PyBytes_AS_STRING(payload),
                                               PyBytes_GET_SIZE(payload));
    }
    Py_buffer view;
    if (PyObject_GetBuffer(payload, &view, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject* instance = PackEngine::InstanceFromPayload(type, (const char*)view.buf, view.len);
    PyBuffer_Release(&view);
    return instance;
}

// Calling vemo._restore_instance(module, qualname, payload) makes the instance, not one of the
// restorer's own: a type, so that pickle reads its __name__ without making a text each time.
static PyObject* Restorer_new(PyTypeObject*, PyObject* args, PyObject* kwds) {
    return Boundary(nullptr, [&]() -> PyObject* {
        if (kwds != nullptr && PyDict_GET_SIZE(kwds) != 0)
            return PyErr_Format(PyExc_TypeError, "_restore_instance() takes no keyword arguments");
        return RestoreInstance(args);
    });
}

static PyType_Slot s_restorerSlots[] = {
    {Py_tp_new, (void*)Restorer_new},
    {Py_tp_doc, (void*)"Rebuilds a pickled instance of a bound class: "
                       "_restore_instance(module, qualname, payload)"},
    {0, nullptr}};

static PyType_Spec s_restorerSpec = {"vemo._restore_instance", sizeof(PyObject), 0,
                                     Py_TPFLAGS_DEFAULT, s_restorerSlots};

PyObject* NewRestorer() {
    if (s_restorer == nullptr) s_restorer = PyType_FromSpec(&s_restorerSpec);  // kept
    Py_XINCREF(s_restorer);
    return s_restorer;
}
