"""numpy arrays in packed data as .npy images: their headers, and arrays made from headers.

header gives the .npy header numpy.save writes for an array with the array whose memory holds the
image's data, or None when only numpy.save can write the image (save then does). empty checks a
header before anything is allocated, so that hostile data never makes numpy allocate more than the
image holds, and gives a new array for its data. numpy is imported only when one of them runs.

The check takes the item size of the array numpy would make, which is not always the header's:
numpy widens an unsized string type (S0, U0) to one character. Types that stay of size zero (V0, a
record of no fields) make arrays that own no data whatever their shape, so they are only held to
counts an array can index.
"""
import io
import re
import sys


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
        shape, fortran_order, dtype = _parse_header(header)
        parsed = _remember(_read, header, (shape, fortran_order, dtype, _array_itemsize(dtype)))
    shape, fortran_order, dtype, itemsize = parsed
    count = 1
    for n in shape:
        if n < 0:
            raise ValueError("vemo.Unpack: a negative dimension in an .npy header")
        count *= n
    if count > sys.maxsize:
        raise ValueError("vemo.Unpack: an .npy header declaring more elements than an array holds")
    if count * itemsize > size:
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


def _array_itemsize(dtype):
    """The item size of arrays numpy makes of dtype, asked of an array without elements."""
    import numpy
    return numpy.empty(0, dtype=dtype).itemsize
