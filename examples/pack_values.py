# Pack and Unpack: Python values, numpy arrays included, to a compact tagged byte format and back.
import datetime

import numpy as np

import vemo

value = {
    "ids": [1, 2, 2**40, None],
    "name": "sensor-7",
    "when": datetime.datetime(2026, 12, 16, 11, 30),
    "readings": np.linspace(0.0, 1.0, 6).reshape(2, 3),
    "tags": frozenset({"a", "b"}),
}
data = vemo.Pack(value)
back = vemo.Unpack(data)
print(f"{len(data)} bytes; first ones: {data[:12].hex(' ')}")
print("round trip equal:", all(
    np.array_equal(back[k], v) if isinstance(v, np.ndarray) else back[k] == v
    for k, v in value.items()))
try:
    vemo.Pack(object())
except TypeError as e:
    print("refused:", e)
