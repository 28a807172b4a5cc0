# Pack+Unpack throughput of vemo against pickle (protocol 5) and marshal on a few typical values.
# Prints one table; asserts nothing. Run: python bench/bench_pack.py
import marshal
import pickle
import time

import numpy as np

import vemo

BUDGET = 0.4  # seconds of timing per value and serializer


def values():
    nested = [{"id": i, "name": "item%d" % i, "tags": ("a", "b"), "score": i * 0.5,
               "children": [{"k": j, "v": None} for j in range(5)]} for i in range(2000)]
    small_ints = list(range(-50000, 50000))
    strings = ["word-%d-%s" % (i, "\u00e9" * (i % 7)) for i in range(50000)]
    array = np.random.default_rng(1).standard_normal((1000, 1000))  # 8 MB of float64
    return [("nested containers", nested), ("100k small ints", small_ints),
            ("50k strings", strings), ("numpy 1000x1000 f8", array)]


SERIALIZERS = [
    ("vemo", vemo.Pack, vemo.Unpack),
    ("pickle5", lambda v: pickle.dumps(v, protocol=5), pickle.loads),
    ("marshal", marshal.dumps, marshal.loads),
]


def measure(dump, load, value):
    """Seconds per Pack+Unpack pair and the packed size; None when the serializer refuses."""
    try:
        data = dump(value)
        if type(load(data)) is not type(value):  # marshal turns an array into bytes
            return None
    except (ValueError, TypeError):
        return None
    runs, start = 0, time.perf_counter()
    while True:
        load(dump(value))
        runs += 1
        elapsed = time.perf_counter() - start
        if elapsed >= BUDGET:
            return elapsed / runs, len(data)


def main():
    names = [name for name, _, _ in SERIALIZERS]
    print("%-20s" % "value" + "".join("%22s" % n for n in names))
    print("%-20s" % "" + "".join("%22s" % "ms/pair  MB/s  size" for _ in names))
    for label, value in values():
        row = "%-20s" % label
        for _, dump, load in SERIALIZERS:
            result = measure(dump, load, value)
            if result is None:
                row += "%22s" % "n/a"
                continue
            seconds, size = result
            row += "%22s" % ("%.2f %6.0f %6.2fM" % (seconds * 1e3, size / seconds / 1e6,
                                                     size / 1e6))
        print(row)
    print("ms/pair: one pack and one unpack; MB/s: packed megabytes through such pairs per second;")
    print("size: packed size in megabytes; n/a: the serializer cannot carry the value.")


if __name__ == "__main__":
    main()
