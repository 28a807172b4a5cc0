// VemoJitHost value operations: conversions, containers, references, calls and named access.
#include "VemoJitHost.h"

#include <cstring>

#include "utility.h"

// Gives generated code its operations on Python values by mapping each one onto the CPython API.
// Handles are plain object pointers, and a handle returned from here is a new reference that the
// caller must give back through Release, or null. The calls that take an argument array pack it
// into a tuple and pass it to the tuple form, which runs PyObject_Call. Nothing here takes the
// interpreter lock, so the caller must hold it. ArgBinder uses this pointer without a null check,
// so it must be set before a signature is read.
JitHost* g_pHost = nullptr;

// Only a cast: it neither checks for null nor changes the reference count.
#define OB(p) ((PyObject*)(p))

// ---- conversions ------------------------------------------------------------------------------

int VemoJitHost::to_int(NimbalJitPtr pVar) { return (int)PyLong_AsLong(OB(pVar)); }

NimbalJitPtr VemoJitHost::from_int(int val) { return PyLong_FromLong(val); }

// A failed conversion gives -1 with a Python error set, so only PyErr_Occurred tells it from a
// real -1.
long long VemoJitHost::to_longlong(NimbalJitPtr pVar) { return PyLong_AsLongLong(OB(pVar)); }

NimbalJitPtr VemoJitHost::from_longlong(long long val) { return PyLong_FromLongLong(val); }

float VemoJitHost::to_float(NimbalJitPtr pVar) { return (float)PyFloat_AsDouble(OB(pVar)); }

// Widening keeps the float's rounding: 0.1f becomes the Python float 0.10000000149011612.
NimbalJitPtr VemoJitHost::from_float(float val) { return PyFloat_FromDouble(val); }

double VemoJitHost::to_double(NimbalJitPtr pVar) { return PyFloat_AsDouble(OB(pVar)); }

NimbalJitPtr VemoJitHost::from_double(double val) { return PyFloat_FromDouble(val); }

// A heap copy owned by the caller, given back through Free.
const char* VemoJitHost::to_str(NimbalJitPtr pVar) {
    std::string text = ConvertFromObject(OB(pVar));
    // The extra byte holds the terminating NUL, which c_str() guarantees at index size().
    char* copy = new char[text.size() + 1];
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

NimbalJitPtr VemoJitHost::from_str(const char* val) {
    // PyUnicode_FromString measures its text with strlen, so null must be stopped before it.
    if (val == nullptr) {
        PyErr_SetString(PyExc_ValueError, "vemo: from_str got a null text");
        return nullptr;
    }
    return PyUnicode_FromString(val);
}

// Must stay delete[] to match the new[] in to_str; null is harmless.
void VemoJitHost::Free(const char* sz) { delete[] sz; }

// ---- containers -------------------------------------------------------------------------------

long long VemoJitHost::GetCount(NimbalJitPtr objs) {
    PyObject* o = OB(objs);
    if (o == nullptr) return 0;
    if (PyTuple_Check(o)) return PyTuple_GET_SIZE(o);
    if (PyList_Check(o)) return PyList_GET_SIZE(o);
    if (PyDict_Check(o)) return PyDict_Size(o);
    if (PyByteArray_Check(o)) return PyByteArray_GET_SIZE(o);
    // Anything else counts as one value, so the str "abc" gives 1, not 3.
    return 1;
}

// The outcome depends on the container. For a list of 3, index 2 gives the item, 3 gives None and
// -1 gives null with IndexError. A dict is looked up with idx as an int key, and a missing key
// gives null with no error set.
NimbalJitPtr VemoJitHost::Get(NimbalJitPtr objs, int idx) {
    PyObject* o = OB(objs);
    bool isTuple = o && PyTuple_Check(o);
    if (isTuple || (o && PyList_Check(o))) {
        if (idx < 0) {
            PyErr_Format(PyExc_IndexError, "vemo: negative index %d", idx);
            return nullptr;
        }
        Py_ssize_t size = isTuple ? PyTuple_GET_SIZE(o) : PyList_GET_SIZE(o);
        if (idx >= size) return GetPyNone();
        PyObject* item = isTuple ? PyTuple_GET_ITEM(o, idx) : PyList_GET_ITEM(o, idx);
        // The item macros return borrowed references, so one is added for the caller.
        Py_INCREF(item);
        return item;
    }
    if (o && PyDict_Check(o)) {
        PyObject* key = PyLong_FromLong(idx);
        if (key == nullptr) return nullptr;
        PyObject* item = PyDict_GetItemWithError(o, key);  // borrowed
        Py_DECREF(key);
        Py_XINCREF(item);
        return item;
    }
    return GetPyNone();
}

int VemoJitHost::Set(NimbalJitPtr objs, int idx, NimbalJitPtr val) {
    PyObject* o = OB(objs);
    if (o == nullptr) return 0;
    // The reference to val is used up even when the call fails, so the caller must not release it
    // again.
    if (PyList_Check(o)) return PyList_SetItem(o, idx, OB(val));    // takes over val
    // PyTuple_SetItem works only while the tuple has a single reference, so a tuple already shared
    // is refused with an error.
    if (PyTuple_Check(o)) return PyTuple_SetItem(o, idx, OB(val));  // takes over val
    if (PyDict_Check(o)) {
        PyObject* key = PyLong_FromLong(idx);
        if (key == nullptr) return -1;
        // Unlike the list and tuple setters, the dict adds its own references: the temporary key
        // is released here and the caller still owns val.
        int rc = PyDict_SetItem(o, key, OB(val));
        Py_DECREF(key);
        return rc;
    }
    return 0;
}

// Uses up the reference to start and returns a new one to the last attribute. The first missing
// attribute ends the walk with null, the object before it already released.
PyObject* VemoJitHost::WalkAttributes(PyObject* start, const std::vector<std::string>& pieces,
                                      size_t from) {
    PyObject* cur = start;  // owned
    for (size_t i = from; i < pieces.size() && cur != nullptr; i++) {
        PyObject* next = PyObject_GetAttrString(cur, pieces[i].c_str());
        Py_DECREF(cur);
        cur = next;
    }
    return cur;
}

// With no object, the key names a module or a path into one; a dict is searched by the whole key;
// any other object is read by attribute. The dict test comes before the dotted one, so "a.b" on a
// dict is a single key, not a path.
NimbalJitPtr VemoJitHost::Get(NimbalJitPtr objs, const char* key) {
    PyObject* o = OB(objs);
    PyObject* result = nullptr;
    bool dotted = strchr(key, '.') != nullptr;
    if (o == nullptr && !dotted) {
        result = PyImport_ImportModule(key);
    } else if (o != nullptr && PyDict_Check(o)) {
        result = PyDict_GetItemString(o, key);  // borrowed
        Py_XINCREF(result);
    } else if (dotted) {
        std::vector<std::string> pieces = split(key, '.');
        if (o == nullptr) {
            // Only the first piece is imported: "inspect.Parameter.empty" imports inspect, then
            // walks Parameter and empty as attributes from index 1.
            PyObject* module = pieces.empty() ? nullptr : PyImport_ImportModule(pieces[0].c_str());
            if (module == nullptr) {
                if (PyErr_Occurred()) PyErr_Print();
            } else {
                result = WalkAttributes(module, pieces, 1);
            }
        } else {
            // WalkAttributes releases its start object, so it gets a reference of its own and the
            // caller's stays intact.
            Py_INCREF(o);
            result = WalkAttributes(o, pieces, 0);
        }
    } else {
        result = PyObject_GetAttrString(o, key);
    }
    // A failed lookup comes back as None, which a caller cannot tell from a stored None.
    return result ? result : GetPyNone();
}

bool VemoJitHost::ContainKey(NimbalJitPtr container, NimbalJitPtr key) {
    PyObject* c = OB(container);
    if (c == nullptr || key == nullptr || !PyDict_Check(c)) return false;
    // PyDict_Contains gives -1 on an error, such as an unhashable key, and that also reads as
    // false.
    return PyDict_Contains(c, OB(key)) == 1;
}

bool VemoJitHost::KVSet(NimbalJitPtr container, NimbalJitPtr key, NimbalJitPtr val) {
    PyObject* c = OB(container);
    if (c == nullptr || key == nullptr || val == nullptr || !PyDict_Check(c)) return false;
    // The dict adds its own references, so the caller keeps those to key and val.
    return PyDict_SetItem(c, OB(key), OB(val)) == 0;
}

bool VemoJitHost::DictContain(NimbalJitPtr dict, std::string& strKey) {
    PyObject* d = OB(dict);
    if (d == nullptr || !PyDict_Check(d)) return false;
    // The text goes through as a C string, so the key ends at the first NUL in strKey.
    PyObject* key = OB(from_str(strKey.c_str()));
    if (key == nullptr) return false;
    bool found = PyDict_Contains(d, key) == 1;
    Py_DECREF(key);
    return found;
}

// The result is a new list, a snapshot that later changes to the dict do not touch.
NimbalJitPtr VemoJitHost::GetDictKeys(NimbalJitPtr obj) { return PyDict_Keys(OB(obj)); }

NimbalJitPtr VemoJitHost::GetDictItems(NimbalJitPtr dict) { return PyDict_Items(OB(dict)); }

// ---- references, calls, constructors ------------------------------------------------------------

int VemoJitHost::AddRef(NimbalJitPtr obj) {
    if (obj == nullptr) return 0;
    Py_INCREF(OB(obj));
    return (int)Py_REFCNT(OB(obj));
}

void VemoJitHost::Release(NimbalJitPtr obj) { Py_XDECREF(OB(obj)); }

// A new tuple holding its own references to args; null, with an error set, for a null handle.
PyObject* VemoJitHost::TupleOfArgs(int argNum, NimbalJitPtr* args) {
    // A negative count gives an empty tuple, and the loop below then does not run.
    PyObject* tuple = PyTuple_New(argNum < 0 ? 0 : argNum);
    if (tuple == nullptr) return nullptr;
    for (int i = 0; i < argNum; i++) {
        if (args[i] == nullptr) {
            // Dropping the tuple also releases the arguments already placed in it; places still
            // null are skipped.
            Py_DECREF(tuple);
            // A null handle often comes from an operation that failed earlier, so an error already
            // set is kept as the real cause.
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "vemo: call argument %d is a null handle", i);
            return nullptr;
        }
        // PyTuple_SET_ITEM takes over a reference, so one is added and the caller's args stay its
        // own.
        Py_INCREF(OB(args[i]));
        PyTuple_SET_ITEM(tuple, i, OB(args[i]));
    }
    return tuple;
}

NimbalJitPtr VemoJitHost::Call(NimbalJitPtr obj, int argNum, NimbalJitPtr* args) {
    return Call(obj, argNum, args, nullptr);
}

NimbalJitPtr VemoJitHost::Call(NimbalJitPtr obj, int argNum, NimbalJitPtr* args,
                               NimbalJitPtr kwargs) {
    // Something not callable, null included, gives None and raises nothing; null is kept for calls
    // that fail.
    if (!PyCallable_Check(OB(obj))) return GetPyNone();
    PyObject* tuple = TupleOfArgs(argNum, args);
    if (tuple == nullptr) return nullptr;
    NimbalJitPtr result = Call(obj, tuple, kwargs);
    Py_DECREF(tuple);
    return result;
}

NimbalJitPtr VemoJitHost::Call(NimbalJitPtr obj, NimbalJitPtr args, NimbalJitPtr kwargs) {
    if (!PyCallable_Check(OB(obj))) return GetPyNone();
    // PyObject_Call expects a real dict or null here, so other types are turned away first.
    if (kwargs != nullptr && !PyDict_Check(OB(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "vemo: keyword arguments must be a dict");
        return nullptr;
    }
    if (args == nullptr) {
        // PyObject_Call accepts null keywords but not null positions, hence the empty tuple.
        PyObject* empty = PyTuple_New(0);
        if (empty == nullptr) return nullptr;
        PyObject* result = PyObject_Call(OB(obj), empty, OB(kwargs));
        Py_DECREF(empty);
        return result;
    }
    if (!PyTuple_Check(OB(args))) {
        PyErr_SetString(PyExc_TypeError, "vemo: positional arguments must be a tuple");
        return nullptr;
    }
    return PyObject_Call(OB(obj), OB(args), OB(kwargs));
}

// Containers come with None in every place, so an unfilled place is never a null item.
static PyObject* FilledWithNone(PyObject* listOrTuple) {
    if (listOrTuple == nullptr) return nullptr;
    // Writing straight into the item array serves lists and tuples alike. It is right only for a
    // new container, whose places are still null and hold nothing to release.
    PyObject** items = PySequence_Fast_ITEMS(listOrTuple);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(listOrTuple); i++) {
        // Each place owns a reference to None, which the container releases when it is freed.
        Py_INCREF(Py_None);
        items[i] = Py_None;
    }
    return listOrTuple;
}

NimbalJitPtr VemoJitHost::NewList(long long size) {
    // A negative size is treated as 0, unlike CreateByteArray, which raises for it.
    return FilledWithNone(PyList_New(size < 0 ? 0 : (Py_ssize_t)size));
}

NimbalJitPtr VemoJitHost::NewTuple(long long size) {
    return FilledWithNone(PyTuple_New(size < 0 ? 0 : (Py_ssize_t)size));
}

NimbalJitPtr VemoJitHost::NewDict() { return PyDict_New(); }

// A new bytearray of size bytes copied from buf (uninitialised when buf is null).
NimbalJitPtr VemoJitHost::CreateByteArray(const char* buf, long long size) {
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "vemo: negative bytearray size");
        return nullptr;
    }
    return PyByteArray_FromStringAndSize(buf, (Py_ssize_t)size);
}

NimbalJitPtr VemoJitHost::GetPyNone() {
    // None is counted like any other result, so callers can release whatever they get without a
    // special case.
    Py_INCREF(Py_None);
    return Py_None;
}

// ---- queries ----------------------------------------------------------------------------------

NimbalJitPtr VemoJitHost::Import(const char* key) { return PyImport_ImportModule(key); }

// Compares identity, so a null handle is not None.
bool VemoJitHost::IsNone(NimbalJitPtr obj) { return obj == Py_None; }

bool VemoJitHost::IsDict(NimbalJitPtr obj) { return obj != nullptr && PyDict_Check(OB(obj)); }

bool VemoJitHost::IsList(NimbalJitPtr obj) { return obj != nullptr && PyList_Check(OB(obj)); }

const char* VemoJitHost::GetObjectType(NimbalJitPtr obj) {
    // The name belongs to the type object, so it must not be passed to Free.
    return obj ? Py_TYPE(OB(obj))->tp_name : "NULL";
}
