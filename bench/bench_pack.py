# Pack+Unpack time of vemo against pickle (protocol 5) and msgspec's MessagePack on typical values,
# with the ratio of each row from this one run, and for an array also against numpy.save +
# numpy.load through BytesIO.
# Prints one table; asserts nothing. Run: python bench/bench_pack.py
import ctypes
import io
import pickle
import os
import sys
import tempfile
import textwrap
import time
import tracemalloc

import msgspec
import numpy as np

import vemo

BUDGET = 0.6  # seconds of timing per value and serializer
REPEATS_MIN = 5


def nested():
    """About 140,000 leaves (dict keys counted) in dicts, lists and tuples."""
    return [{"id": i, "name": "item%d" % i, "tags": ("a", "b", "c"), "score": i * 0.5,
             "flags": [True, False, None],
             "children": [{"k": j, "v": "x%d" % j, "w": j * 1.5} for j in range(3)]}
            for i in range(4000)]


def leaves(value):
    if isinstance(value, dict):
        return sum(1 + leaves(v) for v in value.values())
    if isinstance(value, (list, tuple)):
        return sum(leaves(v) for v in value)
    return 1


def values():
    tree = nested()
    return [
        ("nested dicts and lists, %d leaves" % leaves(tree), tree),
        ("10,000 short strings", ["word-%d-%s" % (i, "\u00e9" * (i % 3)) for i in range(10000)]),
        ("100,000 small ints", list(range(-50000, 50000))),
        ("100,000 floats", [i * 0.25 for i in range(100000)]),
        ("float64 array of 10^6", np.random.default_rng(1).standard_normal(1000000)),
    ]


POINT_H = """
#pragma once
class Point3 {
public:
    double m_x = 0, m_y = 0, m_z = 0;
    void serialize(unsigned long long streamId, bool reading) {
        Tavlo::Stream s(streamId);
        if (reading)
            s.Read(m_x) && s.Read(m_y) && s.Read(m_z);
        else
            s.Write(m_x) && s.Write(m_y) && s.Write(m_z);
    }
};
"""

POINT_PY = """
import vemo

@vemo.object(include="point3.h", serialization=1)
class Point3:
    x: "double" = "__bind__: m_x"
    y: "double" = "__bind__: m_y"
    z: "double" = "__bind__: m_z"

class PyPoint3:
    __slots__ = ("x", "y", "z")
    def __init__(self, x, y, z):
        self.x, self.y, self.z = x, y, z
"""


def point_lists(count=10000):
    """count instances of a bound class of three doubles, and of a Python class with __slots__."""
    folder = tempfile.mkdtemp(prefix="vemo_bench_pack_")
    for name, text in (("point3.h", POINT_H), ("benchpoint3.py", POINT_PY)):
        with open(os.path.join(folder, name), "w") as f:
            f.write(textwrap.dedent(text))
    sys.path.insert(0, folder)
    import benchpoint3

    bound = []
    for i in range(count):
        p = benchpoint3.Point3()  # the first instance builds the library
        p.x, p.y, p.z = i * 0.5, -i, i * 2.0
        bound.append(p)
    plain = [benchpoint3.PyPoint3(p.x, p.y, p.z) for p in bound]
    for back in (vemo.Unpack(vemo.Pack(bound)), pickle.loads(pickle.dumps(bound, protocol=5))):
        if [(p.x, p.y, p.z) for p in back] != [(p.x, p.y, p.z) for p in plain]:
            sys.exit("bench_pack: a round trip changed the bound instances")
    return bound, plain


def npy_dump(array):
    buf = io.BytesIO()
    np.save(buf, array)
    return buf.getvalue()


def npy_load(data):
    return np.load(io.BytesIO(data))


VEMO = ("vemo", vemo.Pack, vemo.Unpack)
PICKLE = ("pickle 5", lambda v: pickle.dumps(v, protocol=5), pickle.loads)
NPY = ("np.save+load", npy_dump, npy_load)
# One encoder and one decoder, made once outside every timed loop.
MSGPACK = ("msgspec", msgspec.msgpack.Encoder().encode, msgspec.msgpack.Decoder().decode)


def best_ms(dump, load, value):
    """The best time of one dump+load pair in milliseconds, over repeats within BUDGET."""
    best, runs, start = float("inf"), 0, time.perf_counter()
    while runs < REPEATS_MIN or time.perf_counter() - start < BUDGET:
        t0 = time.perf_counter()
        load(dump(value))
        best = min(best, time.perf_counter() - t0)
        runs += 1
    return best * 1e3


def peak_extra(fn, arg, size):
    """Peak of memory allocated while fn(arg) runs, less what it returns, in multiples of size."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    result = fn(arg)
    kept, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del result
    return (peak - kept) / size


def keep_freed_memory():
    """Asks glibc to keep freed memory instead of returning it to the system after every pair.

    Otherwise each pair of an 8 MB array touches fresh pages, and the kernel's page faults (about
    4,000 per pair for every serializer, slow on a busy machine) swamp the copying being compared.
    """
    try:
        libc = ctypes.CDLL(None)
        return libc.mallopt(-1, 1 << 30) == 1 and libc.mallopt(-3, 1 << 30) == 1  # trim, mmap
    except (OSError, AttributeError):
        return False


def main():
    steady = keep_freed_memory()
    rows = values()
    bound, plain = point_lists()
    for _, value in rows:  # every serializer carries every value the same way
        for _, dump, load in (VEMO, PICKLE):
            back = load(dump(value))
            same = np.array_equal(back, value) if isinstance(value, np.ndarray) else back == value
            if not same:
                sys.exit("bench_pack: a round trip changed the value")
    print("%-38s %10s %10s %8s %14s %8s" % ("value (ms per dump+load, best)", "vemo", "pickle 5",
                                            "ratio", "msgspec/npy", "ratio"))
    for label, value in rows:
        v = best_ms(VEMO[1], VEMO[2], value)
        p = best_ms(PICKLE[1], PICKLE[2], value)
        line = "%-38s %10.3f %10.3f %7.2fx" % (label, v, p, v / p)
        if not isinstance(value, np.ndarray):
            m = best_ms(MSGPACK[1], MSGPACK[2], value)
            line += " %14.3f %7.2fx  target <= 1.0x msgspec" % (m, v / m)
        else:
            n = best_ms(NPY[1], NPY[2], value)
            line += " %14.3f %7.2fx" % (n, v / n)
        print(line)
    array = rows[-1][1]
    floor = best_ms(np.copy, np.copy, array)
    print("%-38s %10.3f  (two ndarray.copy() calls: one copy each way, the least a dump+load of"
          " an array into new memory does)" % ("  array copy floor", floor))
    packed = vemo.Pack(array)
    pack_extra = peak_extra(vemo.Pack, array, array.nbytes)
    unpack_extra = peak_extra(vemo.Unpack, packed, array.nbytes)
    print("array memory beyond the result, in copies of the array: Pack %.2f, Unpack %.2f"
          % (pack_extra, unpack_extra))
    print("ratio: vemo's time over the reference's; below 1.00x vemo is faster. msgspec: its")
    print("MessagePack Encoder().encode + Decoder().decode; npy: np.save+load through BytesIO.")
    if not steady:
        print("(the allocator returns freed memory: large rows include page faults)")
    v = best_ms(VEMO[1], VEMO[2], bound)
    p = best_ms(PICKLE[1], PICKLE[2], plain)
    print("%-38s %10.3f %10.3f %7.2fx" % ("10,000 bound instances of 3 doubles", v, p, v / p))
    print("(pickle packs the same data held in a Python class with __slots__)")
    v = best_ms(PICKLE[1], PICKLE[2], bound)
    p = best_ms(PICKLE[1], PICKLE[2], plain)
    print("%-38s %10.3f %10.3f %7.2fx  target <= 0.5x" % ("pickle 5 of those instances", v, p, v / p))
    print("(the same 10,000 bound instances through pickle, against pickle of the __slots__ class)")


if __name__ == "__main__":
    main()
