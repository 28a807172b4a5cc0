# numpy arrays through vemo.Pack and vemo.Unpack: 'M' records holding the array's .npy image.
import io
import struct
import tracemalloc

import pytest

import vemo

np = pytest.importorskip("numpy")


def npy_image(array):
    buf = io.BytesIO()
    np.save(buf, array)
    return buf.getvalue()


def assert_same_array(got, want):
    assert type(got) is np.ndarray
    assert got.dtype == want.dtype
    assert got.shape == want.shape
    if want.dtype.kind in "fc":
        assert np.array_equal(got, want, equal_nan=True)
    else:
        assert np.array_equal(got, want)


ARRAYS = {
    "int32 2x3": np.arange(6, dtype=np.int32).reshape(2, 3),
    "float64 with nan": np.array([1.5, np.nan, -np.inf, 0.0]),
    "empty float32": np.zeros((0,), dtype=np.float32),
    "0-d bool": np.array(True),
    "complex128 fortran": np.asfortranarray(np.arange(12).reshape(3, 4) * (1 + 2j)),
    "big-endian int": np.arange(5, dtype=">i4"),
    "uint8 3-d": np.arange(60, dtype=np.uint8).reshape(3, 4, 5),
    "float16": np.linspace(0, 1, 7, dtype=np.float16),
    "unicode": np.array(["a", "\u00e9t\u00e9", ""], dtype="<U5"),
    "bytes": np.array([b"ab", b"\x00c"], dtype="S3"),
    "datetime64": np.array(["2020-01-02", "1970-01-01"], dtype="datetime64[D]"),
    "structured": np.array([(1, 2.5, b"x")], dtype=[("a", "<i8"), ("b", "<f4"), ("c", "S2")]),
    "structured, non-latin names": np.zeros(3, dtype=[("\u00e9\u6f22", "<i2"), ("z", "u1")]),
    "non-contiguous view": np.arange(20, dtype=np.int64).reshape(4, 5)[::2, 1::2],
    "large": np.random.default_rng(7).standard_normal((300, 400)),
}


# numpy warns when it writes the version 3 image that non-latin field names need.
pytestmark = pytest.mark.filterwarnings("ignore:Stored array in format 3.0")


@pytest.mark.parametrize("name", list(ARRAYS))
def test_arrays_round_trip_alone(name):
    array = ARRAYS[name]
    assert_same_array(vemo.Unpack(vemo.Pack(array)), array)


def test_arrays_round_trip_inside_containers():
    arrays = list(ARRAYS.values())
    value = {"list": arrays, "tuple": tuple(arrays[:3]), "mixed": [1, {"a": arrays[0]}, "x"]}
    back = vemo.Unpack(vemo.Pack(value))
    assert list(back) == ["list", "tuple", "mixed"]
    for got, want in zip(back["list"], arrays):
        assert_same_array(got, want)
    assert type(back["tuple"]) is tuple
    for got, want in zip(back["tuple"], arrays[:3]):
        assert_same_array(got, want)
    assert back["mixed"][0] == 1 and back["mixed"][2] == "x"
    assert_same_array(back["mixed"][1]["a"], arrays[0])


@pytest.mark.parametrize("name", list(ARRAYS))
def test_record_is_tag_length_and_npy_image(name):
    array = ARRAYS[name]
    image = npy_image(array)
    assert vemo.Pack(array) == b"M" + struct.pack("<q", len(image)) + image
    assert vemo.Pack([array]) == b"l" + b"M" + struct.pack("<q", len(image)) + image + b"\x00"


def test_bytes_after_the_image_inside_its_record_are_skipped():
    array = ARRAYS["complex128 fortran"]
    data = (bytearray(b"l") + record(npy_image(array) + b"i\x07\x00\x00\x00")
            + b"i\x05\x00\x00\x00\x00")
    got = vemo.Unpack(data)
    assert len(got) == 2 and got[1] == 5
    assert_same_array(got[0], array)


@pytest.mark.parametrize("value, words", [
    (np.array([1, "a", None], dtype=object), "dtype object"),
    (np.array([(1, None)], dtype=[("a", "i4"), ("o", "O")]), "Python objects"),
    (np.arange(3).view(type("Sub", (np.ndarray,), {})), "'Sub'"),
    (np.ma.masked_array([1, 2], mask=[0, 1]), "MaskedArray"),
    (np.int64(3), "'numpy.int64'"),
])
def test_arrays_the_format_cannot_carry_raise(value, words):
    with pytest.raises(TypeError) as info:
        vemo.Pack(value)
    assert words in str(info.value)


def record(image):
    return bytearray(b"M" + struct.pack("<q", len(image)) + image)


def test_hostile_images_give_no_object():
    image = npy_image(np.zeros(4, dtype=np.int64))
    header_len = len(image) - 32
    short = image[:header_len] + b"\x00" * 8  # the header declares 32 bytes of data
    pickled = npy_image(np.array([None], dtype=object))
    cases = [
        b"",
        b"not an npy image",
        short,
        image.replace(b"(4,)", b"(9,)"),  # a shape larger than the data
        image.replace(b"'<i8'", b"'|O8'"),  # an object array, whose data would be a pickle
        pickled,
        b"PK\x03\x04" + b"\x00" * 40,  # a zip archive is not an array image
    ]
    for data in cases:
        assert vemo.Unpack(record(data)) is None, data[:40]
        assert vemo.Unpack(bytearray(b"l") + record(data) + b"i\x05\x00\x00\x00\x00") == [5]


def npy_with_header(shape_text, data):
    header = ("{'descr': '<i8', 'fortran_order': False, 'shape': %s, }" % shape_text).encode()
    header += b" " * (118 - len(header)) + b"\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header + data


def test_hostile_shape_is_refused_before_numpy_allocates():
    # numpy allocates the whole declared array before it reads the data; the image is checked first.
    assert vemo.Unpack(record(npy_with_header("(1000000000000,)", b"\x00" * 64))) is None
    tracemalloc.start()
    try:
        assert vemo.Unpack(record(npy_with_header("(25000000,)", b"\x00" * 64))) is None  # 200 MB
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 20 * 1024 * 1024
    assert vemo.Unpack(record(npy_with_header("(8,)", b"\x01" * 64))).tolist() == [0x0101010101010101] * 8


def numpy_reading(image):
    """What numpy.load makes of an image: the array, or None when it refuses it."""
    try:
        return np.load(io.BytesIO(image), allow_pickle=False)
    except Exception:
        return None


@pytest.mark.parametrize("descr, fortran, shape", [
    ("'<i8'", "False", "(2, 3)"),
    ("'<i8'", "True", "(3, 2)"),
    ("'<i8'", "False", "(6,)"),
    ("'<i8'", "False", "(1, 2, 3,)"),
    ("'<i8'", "False", "()"),
    ("'<i8'", "False", "(0,)"),
    ("'<i8'", "False", "(6)"),  # no tuple
    ("'<i8'", "False", "(06,)"),  # no Python literal
    ("'<i8'", "False", "(2,,3)"),
    ("'<i8'", "False", "(\u0666,)"),  # a digit, but not an ASCII one
    ("'>i4'", "False", "(12,)"),
    ("'<M8[D]'", "False", "(6,)"),
    ("'<x8'", "False", "(6,)"),  # no dtype
    ("'<i8'", "None", "(6,)"),
])
def test_headers_read_as_numpy_reads_them(descr, fortran, shape):
    header = ("{'descr': %s, 'fortran_order': %s, 'shape': %s, }" % (descr, fortran, shape))
    header = header.encode("utf-8")
    header += b" " * (117 - len(header)) + b"\n"
    image = b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header + bytes(range(48))
    want = numpy_reading(image)
    got = vemo.Unpack(record(image))
    if want is None:
        assert got is None
    else:
        assert_same_array(got, want)
        assert got.flags.f_contiguous == want.flags.f_contiguous
