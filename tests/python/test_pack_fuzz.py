# Seeded fuzzing of vemo.Pack / vemo.Unpack: random values round-trip, and random or mutated bytes
# decode without a crash, an exception or a leak.
import datetime
import random
import tracemalloc

import vemo

TAGS = b"NdtlSRrbiqfcsBATM$\x00"


def random_scalar(rng, hashable=False):
    kind = rng.randrange(12 if not hashable else 10)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.randint(-2**31, 2**31 - 1)
    if kind == 3:
        return rng.randint(-2**63, 2**63 - 1)
    if kind == 4:
        return rng.uniform(-1e9, 1e9)
    if kind == 5:
        return complex(rng.random(), -rng.random())
    if kind == 6:
        return "".join(chr(rng.choice([rng.randint(1, 127), rng.randint(128, 0xD7FF),
                                       rng.randint(0xE000, 0x10FFFF)]))
                       for _ in range(rng.randrange(12)))
    if kind == 7:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(12)))
    if kind == 8:
        return range(rng.randint(-99, 99), rng.randint(-99, 99), rng.choice([-3, -1, 1, 2]))
    if kind == 9:
        return datetime.datetime(rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 28),
                                 rng.randrange(24), rng.randrange(60), rng.randrange(60),
                                 rng.randrange(10**6), fold=rng.randrange(2))
    if kind == 10:
        return bytearray(rng.randrange(256) for _ in range(rng.randrange(12)))
    return float("inf")


def random_value(rng, depth=0):
    if depth > 4 or rng.random() < 0.4:
        return random_scalar(rng)
    n = rng.randrange(6)
    kind = rng.randrange(5)
    if kind == 0:
        return [random_value(rng, depth + 1) for _ in range(n)]
    if kind == 1:
        return tuple(random_value(rng, depth + 1) for _ in range(n))
    if kind == 2:
        return {random_scalar(rng, hashable=True): random_value(rng, depth + 1) for _ in range(n)}
    if kind == 3:
        return {random_scalar(rng, hashable=True) for _ in range(n)}
    return frozenset(random_scalar(rng, hashable=True) for _ in range(n))


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        if not data:
            break
        at = rng.randrange(len(data))
        op = rng.randrange(5)
        if op == 0:
            data[at] = rng.randrange(256)
        elif op == 1:
            data[at] = rng.choice(TAGS)
        elif op == 2:
            del data[at:at + rng.randint(1, 8)]
        elif op == 3:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        else:
            del data[at:]
    return data


def corpus(seed, count):
    rng = random.Random(seed)
    seeds = [vemo.Pack(random_value(rng)) for _ in range(200)]
    inputs = []
    for i in range(count):
        if i % 4 == 0:
            inputs.append(bytearray(rng.choice(TAGS) if rng.random() < 0.7 else rng.randrange(256)
                                    for _ in range(rng.randrange(48))))
        else:
            inputs.append(mutate(rng, rng.choice(seeds)))
    return inputs


def test_random_values_round_trip():
    rng = random.Random(20240)
    for _ in range(3000):
        value = random_value(rng)
        assert vemo.Unpack(vemo.Pack(value)) == value


def test_random_and_mutated_bytes_never_fail():
    # Any exception, including SystemError for a result returned with an error set, fails here.
    for data in corpus(7, 40000):
        vemo.Unpack(data)


def test_decoding_hostile_bytes_does_not_leak():
    inputs = corpus(11, 3000)
    for data in inputs:  # warm up caches (the datetime API, interned strings)
        vemo.Unpack(data)
    tracemalloc.start()
    try:
        for data in inputs:
            vemo.Unpack(data)
        first, _ = tracemalloc.get_traced_memory()
        for _ in range(3):
            for data in inputs:
                vemo.Unpack(data)
        last, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert last - first < 16 * 1024, (first, last)
