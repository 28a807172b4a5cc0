// PackEngine records of numpy arrays: 'M', a 64-bit length and the array's .npy image. The image is
// the .npy header numpy writes followed by the array's memory, copied once each way; numpy itself
// writes only what has no such header. numpy is imported here only when an array is packed or an
// 'M' record is read.
#include <algorithm>

#include "pack/PackEngine.h"
#include "pack/pack_format.h"
#include "host/VemoJitHost.h"
#include "utility.h"

// header gives the .npy header numpy.save writes for an array with the array whose memory holds
// the image's data, or None when only numpy.save can write the image (save then does). empty
// checks a header before anything is allocated, so that hostile data never makes numpy allocate
// more than the image holds, and gives a new array for its data.
static const char* kNumpyHelperSource = R"PY(
import io
import re

def _check_type(array):
    import numpy
    if type(array) is not numpy.ndarray:
        raise TypeError("vemo.Pack: expected a numpy.ndarray, got an object of type '%s'"
                        % type(array).__name__)
    if array.dtype.hasobject:
        raise TypeError("vemo.Pack: expected a numpy array of plain values, got one of dtype %s, "
                        "which holds Python objects" % array.dtype)

# Recent headers: of plain dtypes by (dtype.str, shape, fortran_order) when writing, and parsed
# by their bytes when reading. Both are emptied when they grow large.
_written = {}
_read = {}
_CACHE_SIZE = 128

def _remember(cache, key, value):
    if len(cache) >= _CACHE_SIZE:
        cache.clear()
    cache[key] = value
    return value

def _write_header(array):
    from numpy.lib import format as npy
    if not getattr(type(array.dtype), "_legacy", True):
        return None
    buf = io.BytesIO()
    try:
        npy.write_array_header_1_0(buf, npy.header_data_from_array_1_0(array))
    except ValueError:  # a header too long for version 1.0
        return None
    return buf.getvalue()

def header(array):
    import numpy
    _check_type(array)
    flags = array.flags
    dtype = array.dtype
    if dtype.names is None and dtype.subdtype is None and dtype.metadata is None:
        key = (dtype.str, array.shape, not flags.c_contiguous and flags.f_contiguous)
        text = _written.get(key)
        if text is None:
            text = _remember(_written, key, _write_header(array))
    else:
        text = _write_header(array)
    if text is None:
        return None
    if not (flags.c_contiguous or flags.f_contiguous):
        array = numpy.ascontiguousarray(array)
    return text, array, array.nbytes

def save(array):
    import numpy
    _check_type(array)
    buf = io.BytesIO()
    numpy.save(buf, array)
    return buf.getbuffer()

# The header numpy writes for arrays of a plain dtype, read without numpy's general parser.
_PLAIN = re.compile(r"\{'descr': '([<>|=]?[a-zA-Z][0-9]*(?:\[[a-zA-Z0-9]+\])?)', "
                    r"'fortran_order': (True|False), 'shape': \(([0-9, ]*)\), \} *\n", re.ASCII)

def _plain_header(header):
    """(shape, fortran_order, dtype) of a version 1.0 header of that form; None for any other."""
    import numpy
    if header[6:8] != b"\x01\x00" or len(header) > 10010:
        return None
    match = _PLAIN.fullmatch(header[10:].decode("latin1"))
    if match is None:
        return None
    items = match.group(3).split(",")
    if items[-1].strip() == "":
        items.pop()  # a trailing comma; "()" leaves nothing
    elif len(items) == 1:
        return None  # "(4)" is no tuple
    items = [item.strip() for item in items]
    if not all(item.isdigit() and (item == "0" or item[0] != "0") for item in items):
        return None
    return tuple(int(item) for item in items), match.group(2) == "True", numpy.dtype(match.group(1))

def empty(header, size):
    import numpy
    parsed = _read.get(header)
    if parsed is None:
        parsed = _remember(_read, header, _parse_header(header))
    shape, fortran_order, dtype = parsed
    count = 1
    for n in shape:
        if n < 0:
            raise ValueError("vemo.Unpack: a negative dimension in an .npy header")
        count *= n
    if count * dtype.itemsize > size:
        raise ValueError("vemo.Unpack: the .npy image is shorter than its header declares")
    array = numpy.empty(shape, dtype=dtype, order="F" if fortran_order else "C")
    return array, array.nbytes

def _parse_header(header):
    from numpy.lib import format as npy
    buf = io.BytesIO(header)
    version = npy.read_magic(buf)
    plain = _plain_header(header)
    if plain is not None:
        shape, fortran_order, dtype = plain
    elif version == (1, 0):
        shape, fortran_order, dtype = npy.read_array_header_1_0(buf)
    elif version == (2, 0):
        shape, fortran_order, dtype = npy.read_array_header_2_0(buf)
    elif version == (3, 0):
        # Version 3 differs from 2 only in the encoding of its header text (UTF-8 instead of
        # latin-1). Non-ASCII characters stand only in field names, string literals of the text,
        # so the text with them escaped is a version 2 header of the same fields.
        size = int.from_bytes(header[8:12], "little")
        if size > 10000:
            raise ValueError("vemo.Unpack: an .npy header of more than 10000 bytes")
        text = header[12:12 + size].decode("utf-8").encode("ascii", "backslashreplace")
        shape, fortran_order, dtype = npy.read_array_header_2_0(
            io.BytesIO(len(text).to_bytes(4, "little") + text), max_header_size=len(text))
    else:
        raise ValueError("vemo.Unpack: unsupported .npy version %r" % (version,))
    if dtype.hasobject:
        raise ValueError("vemo.Unpack: an .npy image of Python objects")
    return shape, fortran_order, dtype
)PY";

// The helper function called name (borrowed), or null with the error set.
static PyObject* NumpyHelper(const char* name) {
    static PyObject* helpers = nullptr;  // the namespace of kNumpyHelperSource, made once
    return HelperFunction(kNumpyHelperSource, "vemo_npy", helpers, name);
}

// A new reference to helper(args...); null with the error set.
template <typename... Args>
static PyObject* CallNumpyHelper(const char* name, Args... args) {
    PyObject* func = NumpyHelper(name);
    return func ? PyObject_CallFunctionObjArgs(func, args..., nullptr) : nullptr;
}

bool PackEngine::DoNumpyPack(VemoStream& stream, Tavlo::Object& obj) {
    return PackNumpy(stream, (PyObject*)obj.ptr());
}

bool PackEngine::DoNumpyUnpack(VemoStream& stream, Tavlo::Object& obj) {
    PyObject* value = nullptr;
    bool ok = UnpackNumpy(stream, value);
    obj = Tavlo::Object((NimbalJitPtr)value);  // takes over the new reference
    return ok;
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
