# Sizes declared by hostile bytes never cost more than the bytes: each crafted input gives no object
# (or raises, for a record whose serialize refuses it) without allocating what it declares.
import os
import struct
import tracemalloc

import pytest

import vemo
from conftest import run_script

np = pytest.importorskip("numpy")

EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples")
LIMIT = 50 * 1024 * 1024


def sized(tag, size, data=b""):
    return tag + struct.pack("<q", size) + data


def npy(descr, shape, data=b""):
    """An 'M' record of an .npy image with a version 1.0 header as numpy writes it."""
    header = "{'descr': '%s', 'fortran_order': False, 'shape': %s, }" % (descr, shape)
    header = header.encode() + b" " * (63 - (10 + len(header)) % 64) + b"\n"
    return sized(b"M", 10 + len(header) + len(data),
                 b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header + data)


HOSTILE = {
    "bytes of length 2**62": sized(b"B", 1 << 62),
    "bytearray of length 2**40": sized(b"A", 1 << 40),
    "array longer than the data": sized(b"M", 1 << 50),
    "U0 with shape (2**40,)": npy("<U0", "(%d,)" % 2**40),
    "U0 with shape (2**28,)": npy("<U0", "(%d,)" % 2**28),  # 1 GB once numpy widens it
    "S0 with shape (2**30,)": npy("|S0", "(%d,)" % 2**30),
    "float64 with a shape whose product overflows": npy("<f8", "(%d, %d, 16)" % (2**32, 2**32)),
    "V0 with a shape whose product overflows": npy("|V0", "(%d, %d)" % (2**32, 2**32)),
    "float64 with 2**24 items in 64 bytes": npy("<f8", "(%d,)" % 2**24, b"\0" * 64),
}


@pytest.mark.parametrize("name", list(HOSTILE))
def test_declared_sizes_beyond_the_data_allocate_nothing(name):
    data = HOSTILE[name]
    tracemalloc.start()
    try:
        alone = vemo.Unpack(bytearray(data))
        listed = vemo.Unpack(bytearray(b"l" + data + b"i\x07\x00\x00\x00\x00"))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert alone is None
    assert listed == [7]
    assert peak < LIMIT, peak


def test_zero_size_item_types_keep_arrays_that_own_no_data():
    # numpy widens S0 and U0 to one character; the data then has to be there
    assert vemo.Unpack(bytearray(npy("|S0", "(3,)", b"abc"))).tolist() == [b"a", b"b", b"c"]
    for descr, shape in (("|V0", "(3,)"), ("|V0", "(%d,)" % 2**40)):
        tracemalloc.start()
        try:
            array = vemo.Unpack(bytearray(npy(descr, shape)))
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert array.dtype == np.dtype(descr) and array.shape == eval(shape) and array.nbytes == 0
        assert peak < LIMIT, peak
    empty = np.zeros(3, dtype="V0")
    back = vemo.Unpack(vemo.Pack(empty))
    assert back.dtype == empty.dtype and back.shape == (3,)


TRACK_PY = '''
import vemo


@vemo.object(include="track.h", serialization=1)
class Track:
    name: str = "__bind__: m_name"
    meta: "Tavlo::Object" = "__bind__: m_meta"

    def add(self, x: "double"):
        pass

    def size(self) -> "long long":
        pass
'''


def test_the_track_example_refuses_counts_its_record_cannot_hold(tmp_path):
    with open(os.path.join(EXAMPLES, "track.h")) as f:
        (tmp_path / "track.h").write_text(f.read())
    (tmp_path / "track_mod.py").write_text(TRACK_PY)
    run_script(tmp_path, '''
        import resource, struct
        import pytest
        import vemo
        from track_mod import Track

        t = Track()
        t.name, t.meta = "t", {"unit": "m"}
        for i in range(11):
            t.add(i / 2)
        back = vemo.Unpack(vemo.Pack([t, 5]))
        assert (back[0].name, back[0].size(), back[0].meta, back[1]) == ("t", 11, {"unit": "m"}, 5)

        packed = bytes(vemo.Pack(Track()))
        head = packed[:packed.index(b"\\0") + 1]

        def record(count):
            payload = b"t\\0" + struct.pack("<q", count)
            payload += b"\\0" * (96 - len(payload))  # 96 bytes of record: 10 whole samples, not 11
            return bytearray(head + struct.pack("<q", len(payload)) + payload)

        assert vemo.Unpack(record(10)).size() == 10
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for count in (10**8, 1 << 24, 11, -1):
            for data in (record(count), bytearray(b"l") + record(count) + b"\\0"):
                with pytest.raises(ValueError, match=r"Track\\.serialize: more samples than"):
                    vemo.Unpack(data)
        grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
        assert grown < 50 * 1024 * 1024, grown
        print("ok")
        ''', name="hostile_track.py")
