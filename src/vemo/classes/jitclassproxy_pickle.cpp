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

// vemo._restore_instance, the reconstructor pickles name: borrowed, kept for the process.
static PyObject* Restorer() {
    static PyObject* restore = nullptr;
    if (restore == nullptr) {
        PyObject* vemo = PyImport_ImportModule("vemo");
        restore = vemo ? PyObject_GetAttrString(vemo, "_restore_instance") : nullptr;
        Py_XDECREF(vemo);
    }
    return restore;
}

// __reduce_ex__(protocol): (vemo._restore_instance, (module, qualname, payload)), the payload being
// what serialize writes; TypeError naming the class for an instance that cannot be written.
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
    PyObject* restore = payload ? Restorer() : nullptr;
    PyObject* reduced = restore ? PyTuple_New(2) : nullptr;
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

int AddPickling(PyTypeObject* type, PyObject* pyClass) {
    if (!RememberPickleName(type, pyClass)) return -1;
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

PyObject* RestoreInstance(PyObject* args) {
    if (args == nullptr || PyTuple_GET_SIZE(args) != 3 || !PyUnicode_Check(PyTuple_GET_ITEM(args, 0)) ||
        !PyUnicode_Check(PyTuple_GET_ITEM(args, 1)))
        return PyErr_Format(PyExc_TypeError,
                            "_restore_instance() takes a module name, a qualified name and bytes");
    PyTypeObject* type = ClassNamed(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1));
    if (type == nullptr) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(PyTuple_GET_ITEM(args, 2), &view, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject* instance = PackEngine::InstanceFromPayload(type, (const char*)view.buf, view.len);
    PyBuffer_Release(&view);
    return instance;
}
