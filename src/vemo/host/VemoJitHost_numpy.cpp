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
