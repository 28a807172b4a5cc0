// VemoJitHost array and buffer operations; NumPy's C-API is imported on first need, never at import.
#define PY_ARRAY_UNIQUE_SYMBOL VEMO_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include "host/VemoJitHost.h"

#include <numpy/arrayobject.h>

#define OB(p) ((PyObject*)(p))

// Whether NumPy is in sys.modules; nothing can be an array before it is. Asked on every test of a
// value while NumPy is not loaded, so the name is made once.
static bool NumpyLoaded() {
    static PyObject* s_name = nullptr;  // kept for the process
    if (s_name == nullptr && (s_name = PyUnicode_InternFromString("numpy")) == nullptr) return false;
    PyObject* module = PyImport_GetModule(s_name);  // new reference or null
    Py_XDECREF(module);
    return module != nullptr;
}

// True once the C-API table is in place; false with the import error set when it cannot be had.
static bool EnsureNumpy() {
    if (PyArray_API != nullptr) return true;
    if (_import_array() < 0) {
        PyArray_API = nullptr;
        return false;
    }
    return true;
}

// For the tests of obj: false, with no import, while NumPy has not been loaded by anyone.
static bool EnsureNumpyForTest() {
    if (PyArray_API != nullptr) return true;
    return NumpyLoaded() && EnsureNumpy();
}

NimbalJitPtr VemoJitHost::NewArray(int nd, unsigned long long* dims, int itemDataType) {
    if (!EnsureNumpy()) return nullptr;
    std::vector<npy_intp> shape(dims, dims + (nd > 0 ? nd : 0));
    return PyArray_New(&PyArray_Type, nd, shape.data(), itemDataType, nullptr, nullptr, 0, 0,
                       nullptr);
}

// Null, with TypeError set, for anything but an array or a bytearray, so native code never reads
// through a null data pointer unawares.
void* VemoJitHost::GetDataPtr(NimbalJitPtr obj) {
    PyObject* o = OB(obj);
    if (o != nullptr && PyByteArray_Check(o)) return PyByteArray_AS_STRING(o);
    if (o != nullptr && EnsureNumpyForTest() && PyArray_Check(o)) return PyArray_DATA((PyArrayObject*)o);
    if (!PyErr_Occurred()) ExpectedTypeError("a numpy array or bytearray", o);
    return nullptr;
}

bool VemoJitHost::GetDataDesc(NimbalJitPtr obj, int& itemDataType, int& itemSize,
                              std::vector<unsigned long long>& dims,
                              std::vector<unsigned long long>& strides) {
    if (!IsArray(obj)) return false;
    PyArrayObject* array = (PyArrayObject*)obj;
    itemSize = (int)PyArray_ITEMSIZE(array);
    itemDataType = PyArray_TYPE(array);
    for (int i = 0; i < PyArray_NDIM(array); i++) {
        dims.push_back((unsigned long long)PyArray_DIM(array, i));
        strides.push_back((unsigned long long)PyArray_STRIDE(array, i));
    }
    return true;
}

bool VemoJitHost::IsArray(NimbalJitPtr obj) {
    if (obj == nullptr || !EnsureNumpyForTest()) return false;
    return PyArray_Check(OB(obj));
}

bool VemoJitHost::IsByteSwapped(NimbalJitPtr obj) {
    return IsArray(obj) && !PyArray_ISNOTSWAPPED((PyArrayObject*)obj);
}

// ---- typed array views ---------------------------------------------------------------------------

// The NumPy name of items of a kind and size: float64, int32, uint8, bool, ...
static std::string ItemName(char kind, int itemSize) {
    switch (kind) {
        case 'b': return "bool";
        case 'f': return "float" + std::to_string(itemSize * 8);
        case 'i': return "int" + std::to_string(itemSize * 8);
        case 'u': return "uint" + std::to_string(itemSize * 8);
        case 'c': return "complex" + std::to_string(itemSize * 8);
        default: return std::string(1, kind) + std::to_string(itemSize);
    }
}

static std::string DimensionsText(long long ndim) {
    return std::to_string(ndim) + (ndim == 1 ? " dimension" : " dimensions");
}

// "a float64 array of 2 dimensions" ("an int32 array ..."), or "a float64 array" for any
// dimension count.
static std::string ExpectedText(char kind, int itemSize, int ndim) {
    std::string item = ItemName(kind, itemSize);
    return (item[0] == 'i' ? "an " : "a ") + item + " array" +
           (ndim >= 0 ? " of " + DimensionsText(ndim) : "");
}

// The kind of the items a buffer format names ('\0' when it names items stored in the other byte
// order, or ones that are no plain number).
static char FormatKind(const char* format) {
    if (format == nullptr) return 'u';  // plain bytes
    if (*format == '@' || *format == '=' || *format == '<') format++;
    if (format[0] == '\0' || format[1] != '\0') return '\0';
    switch (format[0]) {
        case 'e': case 'f': case 'd': case 'g': return 'f';
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': return 'i';
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': return 'u';
        case '?': return 'b';
        default: return '\0';
    }
}

// What a view asks of a value, and the message of its refusal.
struct ArrayWish {
    char kind;
    int itemSize;
    int ndim;
    bool writable;

    bool Refuse(PyObject* type, const std::string& got) const {
        std::string wanted = ExpectedText(kind, itemSize, ndim);
        if (type == PyExc_ValueError) wanted = "a writable" + wanted.substr(1);
        PyErr_Format(type, "expected %s, got %s", wanted.c_str(), got.c_str());
        return false;
    }
    // Checks items, dimension count and writability; itemText names the given items.
    bool Accepts(char gotKind, int gotSize, const std::string& itemText, int gotNdim,
                 bool readonly) const {
        if (gotKind != kind || gotSize != itemSize || (ndim >= 0 && gotNdim != ndim))
            return Refuse(PyExc_TypeError, itemText + " array of " + DimensionsText(gotNdim));
        if (writable && readonly)
            return Refuse(PyExc_ValueError, "a read-only " + itemText + " array (a const item "
                                            "type reads it without writing)");
        return true;
    }
    // Copies extents and strides (in items) out; false, with TypeError, for a stride that is no
    // whole number of items.
    bool Fill(int n, const Py_ssize_t* dims, const Py_ssize_t* byteStrides, long long* shape,
              long long* strides, int capacity) const {
        for (int i = 0; i < n; i++) {
            Py_ssize_t step = byteStrides ? byteStrides[i] : 0;
            if (byteStrides && step % itemSize != 0)
                return Refuse(PyExc_TypeError, "an array whose strides are no whole items");
            if (i < capacity) {
                shape[i] = (long long)dims[i];
                strides[i] = (long long)(step / itemSize);
            }
        }
        if (byteStrides == nullptr)  // a C-contiguous buffer that gave no strides
            for (long long i = n - 1, step = 1; i >= 0; step *= dims[i], i--)
                if (i < capacity) strides[i] = step;
        return true;
    }
};

NimbalJitPtr VemoJitHost::ArrayView(NimbalJitPtr obj, char kind, int itemSize, int ndim,
                                    bool writable, void*& data, int& outNdim, long long* shape,
                                    long long* strides, int capacity) {
    ArrayWish wish{kind, itemSize, ndim, writable};
    PyObject* o = OB(obj);
    if (o != nullptr && EnsureNumpyForTest() && PyArray_Check(o)) {
        PyArrayObject* a = (PyArrayObject*)o;
        PyArray_Descr* descr = PyArray_DESCR(a);
        char gotKind = PyArray_ISNOTSWAPPED(a) ? descr->kind : '\0';
        int gotSize = (int)PyArray_ITEMSIZE(a), n = PyArray_NDIM(a);
        if (gotKind != kind || gotSize != itemSize || (ndim >= 0 && n != ndim) ||
            (writable && !PyArray_ISWRITEABLE(a))) {
            PyObject* text = PyObject_Str((PyObject*)descr);  // new reference
            std::string itemText = text ? PyUnicode_AsUTF8(text) : "";
            Py_XDECREF(text);
            if (text == nullptr) return nullptr;
            wish.Accepts(gotKind, gotSize, itemText, n, !PyArray_ISWRITEABLE(a));
            return nullptr;
        }
        if (!PyArray_ISALIGNED(a)) {
            wish.Refuse(PyExc_TypeError, "an array whose items are not aligned");
            return nullptr;
        }
        if (!wish.Fill(n, PyArray_DIMS(a), PyArray_STRIDES(a), shape, strides, capacity))
            return nullptr;
        data = PyArray_DATA(a);
        outNdim = n;
        Py_INCREF(o);
        return o;
    }
    if (PyErr_Occurred()) return nullptr;
    if (o == nullptr || !PyObject_CheckBuffer(o)) {
        wish.Refuse(PyExc_TypeError, o ? Py_TYPE(o)->tp_name : "NULL");
        return nullptr;
    }
    // Any other buffer is held through a memoryview, which keeps it until released.
    PyObject* view = PyMemoryView_FromObject(o);
    if (view == nullptr) return nullptr;
    Py_buffer* b = PyMemoryView_GET_BUFFER(view);
    char gotKind = FormatKind(b->format);
    std::string itemText =
        gotKind ? ItemName(gotKind, (int)b->itemsize) : "'" + std::string(b->format) + "'";
    if (!wish.Accepts(gotKind, (int)b->itemsize, itemText, b->ndim, b->readonly != 0) ||
        !wish.Fill(b->ndim, b->shape ? b->shape : &b->len, b->strides, shape, strides, capacity)) {
        Py_DECREF(view);
        return nullptr;
    }
    data = b->buf;
    outNdim = b->ndim;
    return view;
}

// The NumPy type number of items of a kind and size; -1 for none.
static int TypeNumberOf(char kind, int itemSize) {
    static const struct { char kind; int size; int type; } kTypes[] = {
        {'b', 1, NPY_BOOL},     {'f', 4, NPY_FLOAT32}, {'f', 8, NPY_FLOAT64},
        {'f', (int)sizeof(npy_longdouble), NPY_LONGDOUBLE},
        {'i', 1, NPY_INT8},     {'i', 2, NPY_INT16},   {'i', 4, NPY_INT32},  {'i', 8, NPY_INT64},
        {'u', 1, NPY_UINT8},    {'u', 2, NPY_UINT16},  {'u', 4, NPY_UINT32}, {'u', 8, NPY_UINT64},
    };
    for (const auto& t : kTypes)
        if (t.kind == kind && t.size == itemSize) return t.type;
    return -1;
}

NimbalJitPtr VemoJitHost::NewZeroArray(char kind, int itemSize, int ndim, const long long* shape) {
    int type = TypeNumberOf(kind, itemSize);
    if (type < 0) {
        PyErr_Format(PyExc_TypeError, "no NumPy array holds %s items",
                     ItemName(kind, itemSize).c_str());
        return nullptr;
    }
    if (ndim < 0 || ndim > NPY_MAXDIMS) {
        PyErr_Format(PyExc_ValueError, "an array cannot have %d dimensions", ndim);
        return nullptr;
    }
    npy_intp dims[NPY_MAXDIMS > 0 ? NPY_MAXDIMS : 1];
    for (int i = 0; i < ndim; i++) {
        if (shape[i] < 0) {
            PyErr_Format(PyExc_ValueError, "an array cannot have the extent %lld", shape[i]);
            return nullptr;
        }
        dims[i] = (npy_intp)shape[i];
    }
    if (!EnsureNumpy()) return nullptr;
    return PyArray_ZEROS(ndim, dims, type, 0);
}
