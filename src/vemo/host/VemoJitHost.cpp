// VemoJitHost value operations: conversions, containers, references, calls and named access.
#include "host/VemoJitHost.h"

#include <cstring>
#include <limits>

#include "utility.h"

JitHost* g_pHost = nullptr;

#define OB(p) ((PyObject*)(p))

// ---- conversions ------------------------------------------------------------------------------

void ExpectedTypeError(const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "expected %s, got %s", expected,
                 got ? Py_TYPE(got)->tp_name : "NULL");
}

// Whether o is an int or has __index__; TypeError set when not.
static bool IsInteger(PyObject* o) {
    if (o != nullptr && (PyLong_Check(o) || PyIndex_Check(o))) return true;
    ExpectedTypeError("int", o);
    return false;
}

// The integer value of any int or object with __index__ within [lo, hi]; -1 with TypeError or
// OverflowError set when there is none.
long long IntegerInRange(PyObject* o, long long lo, long long hi) {
    if (!IsInteger(o)) return -1;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (overflow == 0 && v >= lo && v <= hi) return v;
    PyErr_Format(PyExc_OverflowError, "expected an int in [%lld, %lld], got %R", lo, hi, o);
    return -1;
}

unsigned long long VemoJitHost::to_ulonglong(NimbalJitPtr pVar) {
    PyObject* o = OB(pVar);
    if (!IsInteger(o)) return (unsigned long long)-1;
    PyObject* index = PyNumber_Index(o);
    if (index == nullptr) return (unsigned long long)-1;
    unsigned long long v = PyLong_AsUnsignedLongLong(index);
    if (v == (unsigned long long)-1 && PyErr_Occurred() &&
        PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "expected an int in [0, %llu], got %R",
                     std::numeric_limits<unsigned long long>::max(), index);
    }
    Py_DECREF(index);
    return v;
}

NimbalJitPtr VemoJitHost::from_ulonglong(unsigned long long val) {
    return PyLong_FromUnsignedLongLong(val);
}

// PyFloat_AsDouble, with a message naming what was expected and what was got.
double FloatValue(PyObject* o) {
    double v = o ? PyFloat_AsDouble(o) : -1.0;
    if (v == -1.0 && (o == nullptr || (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_TypeError)))) {
        PyErr_Clear();
        ExpectedTypeError("float", o);
    }
    return v;
}

float VemoJitHost::to_float(NimbalJitPtr pVar) { return (float)FloatOf(OB(pVar)); }

NimbalJitPtr VemoJitHost::from_float(float val) { return PyFloat_FromDouble(val); }

// A heap copy owned by the caller, given back through Free.
const char* VemoJitHost::to_str(NimbalJitPtr pVar) {
    std::string text;
    if (!ConvertFromObject(OB(pVar), text)) return nullptr;  // repr() or UTF-8 failed
    char* copy = new char[text.size() + 1];
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

const char* VemoJitHost::TextOfOther(PyObject* o, long long& size) {
    Py_ssize_t length = 0;
    const char* data = nullptr;
    if (o != nullptr && PyUnicode_Check(o)) {
        data = PyUnicode_AsUTF8AndSize(o, &length);
    } else if (o != nullptr && PyBytes_Check(o)) {
        data = PyBytes_AS_STRING(o);
        length = PyBytes_GET_SIZE(o);
    } else if (o != nullptr && PyByteArray_Check(o)) {
        data = PyByteArray_AS_STRING(o);
        length = PyByteArray_GET_SIZE(o);
    } else {
        ExpectedTypeError("str", o);
    }
    size = data ? (long long)length : 0;
    return data;
}

bool VemoJitHost::to_string(NimbalJitPtr pVar, std::string& out) {
    long long size = 0;
    const char* data = Text(pVar, size);
    if (data == nullptr) return false;
    out.assign(data, (size_t)size);
    return true;
}

NimbalJitPtr VemoJitHost::NoText() {
    PyErr_SetString(PyExc_ValueError, "vemo: from_string got no text");
    return nullptr;
}

NimbalJitPtr VemoJitHost::from_str(const char* val) {
    if (val == nullptr) {
        PyErr_SetString(PyExc_ValueError, "vemo: from_str got a null text");
        return nullptr;
    }
    return StrFromUtf8(val, strlen(val));
}

void VemoJitHost::Free(const char* sz) { delete[] sz; }

// ---- containers -------------------------------------------------------------------------------

long long VemoJitHost::GetCount(NimbalJitPtr objs) {
    PyObject* o = OB(objs);
    if (o == nullptr) return 0;
    if (PyTuple_Check(o)) return PyTuple_GET_SIZE(o);
    if (PyList_Check(o)) return PyList_GET_SIZE(o);
    if (PyDict_Check(o)) return PyDict_Size(o);
    if (PyByteArray_Check(o)) return PyByteArray_GET_SIZE(o);
    return 1;
}

// The value under key in dict, a new reference: None when there is none, null with the error set
// when the lookup fails. Takes over key; a null key is a failure to make it, with its error set.
static PyObject* DictItemOrNone(PyObject* dict, PyObject* key) {
    if (key == nullptr) return nullptr;
    PyObject* item = PyDict_GetItemWithError(dict, key);  // borrowed
    Py_DECREF(key);
    if (item == nullptr && PyErr_Occurred()) return nullptr;
    if (item == nullptr) item = Py_None;
    Py_INCREF(item);
    return item;
}

// objs[idx] as the interpreter reads it, a new reference; null with the interpreter's error set
// (IndexError, TypeError for a value that cannot be indexed, or the value's own).
static PyObject* ItemOf(PyObject* objs, int idx) {
    if (objs == nullptr) {
        ExpectedTypeError("a value to index", objs);
        return nullptr;
    }
    PyObject* key = PyLong_FromLong(idx);
    if (key == nullptr) return nullptr;
    PyObject* item = PyObject_GetItem(objs, key);
    Py_DECREF(key);
    return item;
}

// A tuple's or list's item within its bounds is read where it is; a dict gives None for a missing
// key; everything else, negative indices included, is indexed as Python does.
NimbalJitPtr VemoJitHost::Get(NimbalJitPtr objs, int idx) {
    PyObject* o = OB(objs);
    if (o != nullptr && (PyTuple_Check(o) || PyList_Check(o)) && idx >= 0 &&
        idx < PySequence_Fast_GET_SIZE(o)) {
        PyObject* item = PySequence_Fast_GET_ITEM(o, idx);
        Py_INCREF(item);
        return item;
    }
    if (o != nullptr && PyDict_Check(o)) return DictItemOrNone(o, PyLong_FromLong(idx));
    return ItemOf(o, idx);
}

// A value stored into anything but a list or tuple stays the caller's, also when storing fails.
int VemoJitHost::Set(NimbalJitPtr objs, int idx, NimbalJitPtr val) {
    PyObject* o = OB(objs);
    if (o != nullptr && PyList_Check(o)) return PyList_SetItem(o, idx, OB(val));    // takes over val
    if (o != nullptr && PyTuple_Check(o)) return PyTuple_SetItem(o, idx, OB(val));  // takes over val
    if (o != nullptr && PyDict_Check(o)) {
        PyObject* key = PyLong_FromLong(idx);
        if (key == nullptr) return -1;
        int rc = PyDict_SetItem(o, key, OB(val));
        Py_DECREF(key);
        return rc;
    }
    ExpectedTypeError("a list, tuple or dict to store an item in", o);
    return -1;
}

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

// A missing dict key gives None; a missing attribute or module fails with the interpreter's error.
NimbalJitPtr VemoJitHost::Get(NimbalJitPtr objs, const char* key) {
    PyObject* o = OB(objs);
    if (key == nullptr) {
        PyErr_SetString(PyExc_ValueError, "vemo: Get got no key");
        return nullptr;
    }
    bool dotted = strchr(key, '.') != nullptr;
    if (o == nullptr && !dotted) return PyImport_ImportModule(key);
    if (o != nullptr && PyDict_Check(o)) return DictItemOrNone(o, PyUnicode_FromString(key));
    if (!dotted) return PyObject_GetAttrString(o, key);
    std::vector<std::string> pieces = split(key, '.');
    if (pieces.empty()) return GetPyNone();
    if (o != nullptr) {
        Py_INCREF(o);
        return WalkAttributes(o, pieces, 0);
    }
    PyObject* module = PyImport_ImportModule(pieces[0].c_str());
    return module ? WalkAttributes(module, pieces, 1) : nullptr;
}

bool VemoJitHost::ContainKey(NimbalJitPtr container, NimbalJitPtr key) {
    PyObject* c = OB(container);
    if (c == nullptr || key == nullptr || !PyDict_Check(c)) return false;
    return PyDict_Contains(c, OB(key)) == 1;
}

bool VemoJitHost::KVSet(NimbalJitPtr container, NimbalJitPtr key, NimbalJitPtr val) {
    PyObject* c = OB(container);
    if (c == nullptr || key == nullptr || val == nullptr || !PyDict_Check(c)) {
        ExpectedTypeError("a dict to store a key in", c);
        return false;
    }
    return PyDict_SetItem(c, OB(key), OB(val)) == 0;
}

bool VemoJitHost::DictContain(NimbalJitPtr dict, std::string& strKey) {
    PyObject* d = OB(dict);
    if (d == nullptr || !PyDict_Check(d)) return false;
    PyObject* key = OB(from_str(strKey.c_str()));
    if (key == nullptr) return false;
    bool found = PyDict_Contains(d, key) == 1;
    Py_DECREF(key);
    return found;
}

// Whether o is a dict or a mapping with keys() and items(); TypeError set when not.
static bool IsMapping(PyObject* o) {
    if (o != nullptr && (PyDict_Check(o) || (PyMapping_Check(o) && PyObject_HasAttrString(o, "items") &&
                                             PyObject_HasAttrString(o, "keys"))))
        return true;
    ExpectedTypeError("a mapping", o);
    return false;
}

NimbalJitPtr VemoJitHost::GetDictKeys(NimbalJitPtr obj) {
    if (!IsMapping(OB(obj))) return nullptr;
    return PyDict_Check(OB(obj)) ? PyDict_Keys(OB(obj)) : PyMapping_Keys(OB(obj));
}

NimbalJitPtr VemoJitHost::GetDictItems(NimbalJitPtr dict) {
    if (!IsMapping(OB(dict))) return nullptr;
    return PyDict_Check(OB(dict)) ? PyDict_Items(OB(dict)) : PyMapping_Items(OB(dict));
}

NimbalJitPtr VemoJitHost::AsSequence(NimbalJitPtr obj) {
    PyObject* o = OB(obj);
    if (o == nullptr || PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) ||
        PyDict_Check(o)) {
        ExpectedTypeError("a sequence", o);
        return nullptr;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        Py_INCREF(o);
        return o;
    }
    PyObject* items = PySequence_Fast(o, "");
    if (items == nullptr && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        ExpectedTypeError("a sequence", o);
    }
    return items;
}

NimbalJitPtr VemoJitHost::NewSet(NimbalJitPtr items) { return PySet_New(OB(items)); }

// ---- references, calls, constructors ------------------------------------------------------------

// A new tuple holding its own references to args; null, with an error set, for a null handle.
PyObject* VemoJitHost::TupleOfArgs(int argNum, NimbalJitPtr* args) {
    PyObject* tuple = PyTuple_New(argNum < 0 ? 0 : argNum);
    if (tuple == nullptr) return nullptr;
    for (int i = 0; i < argNum; i++) {
        if (args[i] == nullptr) {
            Py_DECREF(tuple);
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "vemo: call argument %d is a null handle", i);
            return nullptr;
        }
        Py_INCREF(OB(args[i]));
        PyTuple_SET_ITEM(tuple, i, OB(args[i]));
    }
    return tuple;
}

NimbalJitPtr VemoJitHost::Call(NimbalJitPtr obj, int argNum, NimbalJitPtr* args) {
    return Call(obj, argNum, args, nullptr);
}

// Whether obj can be called; TypeError set when not.
static bool Callable(PyObject* obj) {
    if (obj != nullptr && PyCallable_Check(obj)) return true;
    ExpectedTypeError("a callable", obj);
    return false;
}

NimbalJitPtr VemoJitHost::Call(NimbalJitPtr obj, int argNum, NimbalJitPtr* args,
                               NimbalJitPtr kwargs) {
    if (!Callable(OB(obj))) return nullptr;
    PyObject* tuple = TupleOfArgs(argNum, args);
    if (tuple == nullptr) return nullptr;
    NimbalJitPtr result = Call(obj, tuple, kwargs);
    Py_DECREF(tuple);
    return result;
}

NimbalJitPtr VemoJitHost::Call(NimbalJitPtr obj, NimbalJitPtr args, NimbalJitPtr kwargs) {
    if (!Callable(OB(obj))) return nullptr;
    if (kwargs != nullptr && !PyDict_Check(OB(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "vemo: keyword arguments must be a dict");
        return nullptr;
    }
    if (args == nullptr) {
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
    PyObject** items = PySequence_Fast_ITEMS(listOrTuple);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(listOrTuple); i++) {
        Py_INCREF(Py_None);
        items[i] = Py_None;
    }
    return listOrTuple;
}

NimbalJitPtr VemoJitHost::NewList(long long size) {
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
    Py_INCREF(Py_None);
    return Py_None;
}

// ---- queries ----------------------------------------------------------------------------------

NimbalJitPtr VemoJitHost::Import(const char* key) { return PyImport_ImportModule(key); }

bool VemoJitHost::IsNone(NimbalJitPtr obj) { return obj == Py_None; }

bool VemoJitHost::IsDict(NimbalJitPtr obj) { return obj != nullptr && PyDict_Check(OB(obj)); }

bool VemoJitHost::IsList(NimbalJitPtr obj) { return obj != nullptr && PyList_Check(OB(obj)); }

const char* VemoJitHost::GetObjectType(NimbalJitPtr obj) {
    return obj ? Py_TYPE(OB(obj))->tp_name : "NULL";
}
