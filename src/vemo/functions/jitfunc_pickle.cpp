// Pickling of a decorated function by reference: its proxy reduces to getattr(owner, name), and
// the JitFunc owner to the module and qualified name of the decorated Python function.
#include "functions/jitfunc.h"

#include "describe/pickle_names.h"
#include "helper_package.h"
#include "module/boundary.h"

static PyObject* s_pickling = nullptr;  // _vemo.pickling, imported on first need

// pickle.PicklingError with the message; always null.
static PyObject* PicklingError(const char* format, PyObject* module, PyObject* qualname) {
    PyObject* pickle = PyImport_ImportModule("pickle");
    PyObject* error = pickle ? PyObject_GetAttrString(pickle, "PicklingError") : nullptr;
    Py_XDECREF(pickle);
    if (error != nullptr) PyErr_Format(error, format, module, qualname);
    Py_XDECREF(error);
    return nullptr;
}

// (function_owner, (module, qualname)) when module.qualname is this JitFunc's proxy; otherwise
// PicklingError, as pickle gives for a Python function it cannot find again.
static PyObject* ReduceJitFunc(PyObject* self, PyObject*) {
    PyObject *module = Py_None, *qualname = Py_None;
    TavloFunc* func = (TavloFunc*)self;
    if (func->funcInfo == nullptr || !PickleNameOf(func->funcInfo, module, qualname))
        return PicklingError("Can't pickle native function: it has no module and qualified name "
                             "(%R, %R) to be found by", module, qualname);
    PyObject* found = FindByPickleName(module, qualname);
    PyObject* owner = found ? PyObject_GetAttrString(found, "__self__") : nullptr;
    Py_XDECREF(found);
    PyErr_Clear();
    Py_XDECREF(owner);
    if (owner != self)
        return PicklingError("Can't pickle native function: it's not found as %S.%S", module,
                             qualname);
    PyObject* rebuild = HelperPackage::I().Function("pickling", s_pickling, "function_owner");
    return rebuild ? Py_BuildValue("O(OO)", rebuild, module, qualname) : nullptr;
}

static PyObject* JitFunc_reduce(PyObject* self, PyObject* unused) {
    return Boundary(nullptr, [&] { return ReduceJitFunc(self, unused); });
}

PyMethodDef JitFuncPickleMethods[] = {
    {"__reduce__", (PyCFunction)JitFunc_reduce, METH_NOARGS,
     "A decorated function pickles by its module and qualified name."},
    {nullptr, nullptr, 0, nullptr}};
