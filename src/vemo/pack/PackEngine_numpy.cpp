// PackEngine records of numpy arrays: 'M', a 64-bit length and the array's .npy image. The image is
// the .npy header numpy writes followed by the array's memory, copied once each way; numpy itself
// writes only what has no such header. numpy is imported here only when an array is packed or an
// 'M' record is read.
#include <algorithm>

#include "helper_package.h"
#include "pack/PackEngine.h"
#include "pack/pack_format.h"
#include "host/VemoJitHost.h"
#include "utility.h"

// The helper function called name (borrowed), or null with the error set.
static PyObject* NumpyHelper(const char* name) {
    static PyObject* helpers = nullptr;  // _vemo.npy, imported once
    return HelperPackage::I().Function("npy", helpers, name);
}

// A new reference to helper(args...); null with the error set.
template <typename... Args>
static PyObject* CallNumpyHelper(const char* name, Args... args) {
    PyObject* func = NumpyHelper(name);
    return func ? PyObject_CallFunctionObjArgs(func, args..., nullptr) : nullptr;
}

// The header and the array's memory; numpy.save's own image when the helper cannot give a header.
bool PackEngine::PackNumpy(VemoStream& stream, PyObject* o) {
    PyObject* parts = CallNumpyHelper("header", o);
    if (parts == nullptr) return false;
    if (parts == Py_None) {
        Py_DECREF(parts);
        return PackNumpyImage(stream, o);
    }
    PyObject* header = PyTuple_GET_ITEM(parts, 0);
    PyObject* array = PyTuple_GET_ITEM(parts, 1);
    long long nbytes = PyLong_AsLongLong(PyTuple_GET_ITEM(parts, 2));
    const char* data = nbytes > 0 ? (const char*)VemoJitHost::I().GetDataPtr(array) : "";
    bool ok = !PyErr_Occurred() && data != nullptr;
    if (ok) {
        STREAM_SIZE headerSize = PyBytes_GET_SIZE(header);
        ok = WriteSizedHead(stream, PackTag::NumpyArray, headerSize + nbytes) &&
             Write(stream, PyBytes_AS_STRING(header), headerSize) && Write(stream, data, nbytes);
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "vemo.Pack: an array without data");
    }
    Py_DECREF(parts);
    return ok;
}

bool PackEngine::PackNumpyImage(VemoStream& stream, PyObject* o) {
    PyObject* image = CallNumpyHelper("save", o);
    if (image == nullptr) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(image, &view, PyBUF_SIMPLE) < 0) {
        Py_DECREF(image);
        return false;
    }
    bool ok = WriteSized(stream, PackTag::NumpyArray, (const char*)view.buf, view.len);
    PyBuffer_Release(&view);
    Py_DECREF(image);
    return ok;
}

// The .npy header at the start of an n-byte image, never more than n bytes: a new bytes, or null
// with the error set.
static PyObject* ReadNpyHeader(VemoStream& stream, long long n) {
    char prefix[12] = {0};  // magic, version, and the header's length: 2 bytes in 1.0, else 4
    long long have = std::min<long long>(n, sizeof prefix);
    if (!stream.CopyTo(prefix, have)) have = 0;
    long long size = have;
    if (have >= 10 && prefix[6] == 1)
        size = 10 + (long long)GetLE(prefix + 8, 2);
    else if (have == 12 && (prefix[6] == 2 || prefix[6] == 3))
        size = 12 + (long long)GetLE(prefix + 8, 4);
    size = std::max(have, std::min(size, n));
    PyObject* header = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)size);
    if (header == nullptr) return nullptr;
    memcpy(PyBytes_AS_STRING(header), prefix, (size_t)have);
    stream.CopyTo(PyBytes_AS_STRING(header) + have, size - have);
    return header;
}

// After the tag: the header is checked and makes a new array, which the data is copied into. An
// image that makes no array gives no object; the position ends after the record either way.
bool PackEngine::UnpackNumpy(VemoStream& stream, PyObject*& out) {
    long long n = 0;
    if (!ReadLength(stream, n)) return true;
    long long left = n;
    PyObject* parts = nullptr;
    PyObject* header = ReadNpyHeader(stream, n);
    if (header != nullptr) {
        left -= PyBytes_GET_SIZE(header);
        PyObject* size = PyLong_FromLongLong(left);
        parts = size ? CallNumpyHelper("empty", header, size) : nullptr;
        Py_XDECREF(size);
        Py_DECREF(header);
    }
    if (parts != nullptr) {
        long long nbytes = PyLong_AsLongLong(PyTuple_GET_ITEM(parts, 1));
        char* data = nbytes > 0 ? (char*)VemoJitHost::I().GetDataPtr(PyTuple_GET_ITEM(parts, 0))
                                : nullptr;
        if (nbytes == 0 || (data != nullptr && stream.CopyTo(data, nbytes))) {
            out = PyTuple_GET_ITEM(parts, 0);
            Py_INCREF(out);
            left -= nbytes;
        }
        Py_DECREF(parts);
    }
    stream.CopyTo(nullptr, left);  // the rest of the record
    if (out != nullptr || !PyErr_Occurred()) return true;
    // Hostile headers can make numpy's own parser give up with MemoryError: still the data's fault.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        return true;
    }
    return DataError();
}
