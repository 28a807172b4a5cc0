// ArgBinder: binds a call's arguments like Python does, for functions, methods and constructors.
#include "argbinder.h"

// Matches a call's arguments to a function's parameters and yields a tuple with one value per
// parameter, in declared order. SetFrom must run first: it reads the defaults through
// inspect.signature and stores them beside the interned names, index for index, with null for a
// parameter that has none. Both Bind forms end in the vector-call one, which places the positional
// values and leaves keywords and defaults to FillRest. The binder owns references to its names and
// defaults, and binding changes neither.
void ArgBinder::Clear() {
    for (PyObject* name : m_names) Py_DECREF(name);
    for (PyObject* value : m_defaults) Py_XDECREF(value);
    m_names.clear();
    m_defaults.clear();
}

bool ArgBinder::SetFrom(PyObject* pyFunc, std::vector<VarInfo>& params) {
    Tavlo::Object signature = Tavlo::Object(g_pHost->Get(nullptr, "inspect.signature"))(
        Tavlo::Object(pyFunc, true));
    if (signature.ref() == nullptr) return false;
    Tavlo::Object sigParams(PyObject_GetAttrString((PyObject*)signature.ref(), "parameters"));
    Tavlo::Object empty(g_pHost->Get(nullptr, "inspect.Parameter.empty"));
    if (sigParams.ref() == nullptr) return false;
    // The old names and defaults go only once the new signature has been read, so a failure before
    // this point leaves the binder as it was.
    Clear();
    for (VarInfo& var : params) {
        PyObject* name = PyUnicode_InternFromString(var.name.c_str());
        if (name == nullptr) return false;
        m_names.push_back(name);
        PyObject* param = PyObject_GetItem((PyObject*)sigParams.ref(), name);
        PyObject* value = param ? PyObject_GetAttrString(param, "default") : nullptr;
        Py_XDECREF(param);
        PyErr_Clear();  // a parameter the interpreter does not know has no default
        // inspect marks a missing default with the Parameter.empty object. Clearing it to null is
        // what lets FillRest tell a required parameter from one whose default is None.
        if (value == empty.ref()) Py_CLEAR(value);
        m_defaults.push_back(value);
    }
    return true;
}

Py_ssize_t ArgBinder::IndexOf(PyObject* key) const {
    Py_ssize_t n = Count(), i = 0;
    while (i < n && key != m_names[i]) i++;  // keywords are interned, like the names
    if (i < n) return i;
    // Equal text may still be a different object, for example a key built at run time, so a second
    // pass compares by value. A result equal to the count means no such parameter.
    for (i = 0; i < n; i++)
        if (PyObject_RichCompareBool(key, m_names[i], Py_EQ) == 1) return i;
    return n;
}

// Expects the first nargs places of bound filled and the rest null. For parameters a, b, c=5 and
// the call f(1, b=2), the keyword fills place 1 and the default 5 fills place 2. On failure bound
// stays half filled, and the caller drops it.
bool ArgBinder::FillRest(const char* callee, PyObject* bound, Py_ssize_t nargs,
                         PyObject* const* kwvalues, PyObject* kwnames) const {
    Py_ssize_t n = Count(), nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = IndexOf(key);
        if (i == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", callee, key);
            return false;
        }
        // A filled place means the parameter already got a value, by position or from an earlier
        // keyword: f(1, a=2) stops here.
        if (PyTuple_GET_ITEM(bound, i) != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", callee, key);
            return false;
        }
        Py_INCREF(kwvalues[k]);
        PyTuple_SET_ITEM(bound, i, kwvalues[k]);
    }
    for (Py_ssize_t i = nargs; i < n; i++) {
        if (PyTuple_GET_ITEM(bound, i) != nullptr) continue;
        if (m_defaults[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument: '%S'", callee,
                         m_names[i]);
            return false;
        }
        Py_INCREF(m_defaults[i]);
        PyTuple_SET_ITEM(bound, i, m_defaults[i]);
    }
    return true;
}

PyObject* ArgBinder::Bind(const char* callee, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) const {
    Py_ssize_t n = Count();
    // Checked before the tuple is made, since the unchecked PyTuple_SET_ITEM below would write
    // past its end.
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given",
                     callee, n, nargs);
        return nullptr;
    }
    PyObject* bound = PyTuple_New(n);
    if (bound == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; i++) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(bound, i, args[i]);
    }
    // Keyword values follow the positional ones in args, so they start at args + nargs.
    if (!FillRest(callee, bound, nargs, args + nargs, kwnames)) {
        Py_DECREF(bound);
        return nullptr;
    }
    return bound;
}

PyObject* ArgBinder::Bind(const char* callee, PyObject* args, PyObject* kwargs) const {
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) return Bind(callee, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr);
    // Lay the keywords out like a vector call: values after the positions, names in a tuple.
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // These are borrowed pointers; args and kwargs keep the objects alive until the bound tuple
    // holds its own references.
    std::vector<PyObject*> values(nargs + nkw);
    for (Py_ssize_t i = 0; i < nargs; i++) values[i] = PyTuple_GET_ITEM(args, i);
    PyObject* kwnames = PyTuple_New(nkw);
    if (kwnames == nullptr) return nullptr;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames, k, key);
        // For args (1, 2) and kwargs {'c': 3}, values becomes 1, 2, 3 and kwnames ('c',), so name
        // k belongs to values[nargs + k].
        values[nargs + k++] = value;
    }
    PyObject* bound = Bind(callee, values.data(), nargs, kwnames);
    Py_DECREF(kwnames);
    return bound;
}
