// PackEngine records of numpy arrays: 'M', a 64-bit length and the array's .npy image, written and
// read by numpy itself (numpy.save / numpy.load through io.BytesIO). numpy is imported here only
// when an array is packed or an 'M' record is read.
#include "PackEngine.h"
#include "PackFormat.h"
#include "utility.h"

// save returns a memoryview of the .npy image. load checks the image's header before numpy reads
// it, so that hostile data never makes numpy allocate more than the image holds.
static const char* kNumpyHelperSource = R"PY(
import io

def save(array):
    import numpy
    if type(array) is not numpy.ndarray:
        raise TypeError("vemo.Pack: expected a numpy.ndarray, got an object of type '%s'"
                        % type(array).__name__)
    if array.dtype.hasobject:
        raise TypeError("vemo.Pack: expected a numpy array of plain values, got one of dtype %s, "
                        "which holds Python objects" % array.dtype)
    buf = io.BytesIO()
    numpy.save(buf, array)
    return buf.getbuffer()

def load(data):
    import numpy
    from numpy.lib import format as npy
    buf = io.BytesIO(data)
    version = npy.read_magic(buf)
    if version == (1, 0):
        shape, fortran_order, dtype = npy.read_array_header_1_0(buf)
    elif version in ((2, 0), (3, 0)):
        # Version 3 differs from 2 only in the encoding of its header text (UTF-8 instead of
        # latin-1). Read as version 2, non-latin field names come out garbled, but the shape and
        # the item size, which are all that is checked here, are the same.
        shape, fortran_order, dtype = npy.read_array_header_2_0(buf)
    else:
        raise ValueError("vemo.Unpack: unsupported .npy version %r" % (version,))
    if dtype.hasobject:
        raise ValueError("vemo.Unpack: an .npy image of Python objects")
    count = 1
    for n in shape:
        if n < 0:
            raise ValueError("vemo.Unpack: a negative dimension in an .npy header")
        count *= n
    if count * dtype.itemsize > len(data) - buf.tell():
        raise ValueError("vemo.Unpack: the .npy image is shorter than its header declares")
    buf.seek(0)
    return numpy.load(buf, allow_pickle=False)
)PY";

// A new reference to helper(arg); null with the error set.
static PyObject* CallNumpyHelper(const char* name, PyObject* arg) {
    static PyObject* helpers = nullptr;  // the namespace of kNumpyHelperSource, made once
    PyObject* func = HelperFunction(kNumpyHelperSource, "vemo_npy", helpers, name);
    return func ? PyObject_CallOneArg(func, arg) : nullptr;
}

bool PackEngine::DoNumpyPack(VemoStream& stream, Tavlo::Object& obj) {
    return PackNumpy(stream, (PyObject*)obj.ref());
}

bool PackEngine::DoNumpyUnpack(VemoStream& stream, Tavlo::Object& obj) {
    PyObject* value = nullptr;
    bool ok = UnpackNumpy(stream, value);
    obj = Tavlo::Object((NimbalJitPtr)value);  // takes over the new reference
    return ok;
}

bool PackEngine::PackNumpy(VemoStream& stream, PyObject* o) {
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

// After the tag: the image is read into a bytes of its recorded length (never more than the bytes
// that remain) and handed to numpy. An image numpy cannot read gives no object.
bool PackEngine::UnpackNumpy(VemoStream& stream, PyObject*& out) {
    long long n = 0;
    if (!ReadLength(stream, n)) return true;
    PyObject* image = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)n);
    if (image == nullptr) return DataError();
    if (!stream.CopyTo(PyBytes_AS_STRING(image), n)) {
        Py_DECREF(image);
        return true;
    }
    out = CallNumpyHelper("load", image);
    Py_DECREF(image);
    if (out != nullptr) return true;
    // Hostile headers can make numpy's own parser give up with MemoryError: still the data's fault.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        return true;
    }
    return DataError();
}
