# vemo.Pack and vemo.Unpack: exact bytes, round trips, refusals and the arguments they accept.
import collections
import datetime
import enum
import gc
import math
import struct
import subprocess
import sys

import pytest

import vemo


def i32(v):
    return b"i" + struct.pack("<i", v)


def same(a, b):
    """Equal values of the very same types, all the way down (NaN equals NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a.keys()) == list(b.keys()) and all(same(a[k], b[k]) for k in a)
    return a == b


def roundtrip(value):
    return vemo.Unpack(vemo.Pack(value))


@pytest.mark.parametrize("name, doc", [
    ("Pack", "Syntax:vemo.Pack(*args,**kwargs)"),
    ("Unpack", "Syntax:vemo.Unpack(*args,**kwargs)"),
])
def test_doc_texts(name, doc):
    assert getattr(vemo, name).__doc__ == doc


@pytest.mark.parametrize("value, hexbytes", [
    ([1, "ab", {"k": 2.5}, None],
     "6C 69 01 00 00 00 73 61 62 00 64 73 6B 00 66 00 00 00 00 00 00 04 40 00 4E 00"),
    ((True, -2), "74 62 01 69 FE FF FF FF 00"),
    (None, "4E"),
    ([], "6C 00"),
    ({}, "64 00"),
    ((), "74 00"),
    (b"xy", "42 02 00 00 00 00 00 00 00 78 79"),
    (bytearray(b"\x00z"), "41 02 00 00 00 00 00 00 00 00 7A"),
    (range(1, 10, 2), "72 01 00 00 00 0A 00 00 00 02 00 00 00"),
    (datetime.datetime(2020, 1, 2, 3, 4, 5, 6),
     "54 E4 07 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00 00"),
    (datetime.datetime(2021, 11, 7, 1, 30, fold=1),
     "54 E5 07 00 00 0B 00 00 00 07 00 00 00 01 00 00 00 1E 00 00 00 00 00 00 00 00 00 00 00 01"),
    (False, "62 00"),
    (-1.5, "66 00 00 00 00 00 00 F8 BF"),
    (1 + 2j, "63 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 40"),
    ("h\u00e9", "73 68 C3 A9 00"),
    ("", "73 00"),
    ("\u20ac\U0001F600", "73 E2 82 AC F0 9F 98 80 00"),
    ({"k": [1.5, "x", 3]}, "64 73 6B 00 6C 66 00 00 00 00 00 00 F8 3F 73 78 00 69 03 00 00 00 00 00"),
    ({7}, "53 69 07 00 00 00 00"),
    (frozenset({"a"}), "52 73 61 00 00"),
    # ints: 32 bits keep 'i'; up to 64 bits take 'q' and a signed 64-bit value
    (0, "69 00 00 00 00"),
    (2**30 - 1, "69 FF FF FF 3F"),  # the largest int of one 30-bit digit, and the next ones
    (2**30, "69 00 00 00 40"),
    (-2**30, "69 00 00 00 C0"),
    (-2**30 - 1, "69 FF FF FF BF"),
    (2**31 - 1, "69 FF FF FF 7F"),
    (-2**31, "69 00 00 00 80"),
    (2**31, "71 00 00 00 80 00 00 00 00"),
    (-2**63, "71 00 00 00 00 00 00 00 80"),
    (2**63 - 1, "71 FF FF FF FF FF FF FF 7F"),
])
def test_exact_bytes(value, hexbytes):
    packed = vemo.Pack(value)
    assert type(packed) is bytearray
    assert packed == bytearray.fromhex(hexbytes)


@pytest.mark.parametrize("value", [
    [1, None, 2],
    {"a": None, "b": 1, None: "n"},
    (None,),
    {None, 1},
    frozenset({None}),
    [True, False, 1, 0],
    [0, -1, 2**31 - 1, -2**31, 2**31, -2**31 - 1, 2**40, 2**63 - 1, -2**63],
    [0.0, -0.0, 1e308, float("inf"), float("-inf"), float("nan"), 5e-324],
    [complex(0, -1), complex(float("inf"), 2)],
    ["", "ascii", "h\u00e9llo w\u00f6rld", "\U0001F600", "x" * 100000],
    [b"", b"\x00\x01\xff" * 1000, bytearray(), bytearray(b"\x00" * 70000)],
    [range(0), range(-5, 5, 3), range(10, -10, -1), range(-2**31, 2**31 - 1, 2**31 - 1)],
    [datetime.datetime(1, 1, 1), datetime.datetime(9999, 12, 31, 23, 59, 59, 999999)],
    {"nested": [{"deep": (1, [2, {3: frozenset({4, (5, 6)})}])}], (1, "t"): {"x": None}},
    {1: "int key", 1.5: "float key", "s": "str key", b"b": "bytes key", (1, 2): "tuple key",
     frozenset({1}): "frozenset key", range(3): "range key"},
    [[[[[[[[[[[]]]]]]]]]]],
    {1, (2, 3), "four", frozenset({5})},
])
def test_round_trip(value):
    assert same(roundtrip(value), value)


def test_items_of_large_containers_survive_block_boundaries():
    value = [list(range(i, i + 100)) for i in range(2000)]  # well over one 32 KiB block
    assert same(roundtrip(value), value)


def test_dict_keys_repeated_or_alike_come_back_as_they_were():
    # Keys of every length and kind, each in many dicts: more distinct keys than any table of
    # recent keys could hold, keys that differ in one byte, keys that are prefixes of others, and
    # keys of more than 8 bytes alike in their first and last 8 but not in between.
    keys = ["", "a", "ab", "b", "\u00e9", "\u6f22\u5b57", "k" * 64, "k" * 65, "x\x7f"]
    keys += ["key%d" % i for i in range(600)] + ["%d" % i for i in range(300)]
    keys += ["abcdefgh%s12345678" % c for c in "XYZ"] + ["abcdefg", "abcdefgh", "abcdefghi"]
    value = [{k: i for k in keys[i % 7::7]} for i in range(40)]
    back = vemo.Unpack(vemo.Pack(value))
    assert back == value
    assert all(type(k) is str for d in back for k in d)


@pytest.mark.parametrize("value, error, words", [
    (object(), TypeError, "'object'"),
    ([1, object()], TypeError, "'object'"),
    ({"k": object()}, TypeError, "'object'"),
    ({object(): 1}.keys(), TypeError, "'dict_keys'"),
    (collections.OrderedDict(a=1), TypeError, "'collections.OrderedDict'"),
    (enum.IntEnum("E", "A").A, TypeError, "'E'"),
    (type("S", (str,), {})("x"), TypeError, "'S'"),
    (2**63, OverflowError, "64 bits"),
    ([-2**63 - 1], OverflowError, "64 bits"),
    (range(2**31), OverflowError, "stop"),
    (range(0, 10, 2**40), OverflowError, "step"),
    ("a\x00b", ValueError, "NUL"),
    (["ok", "\x00"], ValueError, "NUL"),
    (datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc), ValueError, "tzinfo"),
    ("\ud800", UnicodeEncodeError, "surrogates"),
    (datetime.date(2020, 1, 1), TypeError, "'datetime.date'"),
])
def test_values_the_format_cannot_carry_raise(value, error, words):
    with pytest.raises(error) as info:
        vemo.Pack(value)
    assert words in str(info.value)
    assert str(info.value).startswith("vemo.Pack") or error is UnicodeEncodeError


def test_text_of_every_short_length_is_written_whole_and_a_nul_anywhere_refused():
    # Lengths across the word sizes the encoder reads at a time, ASCII and not; alone, as an item
    # and as a dict's key and value, which take a path of their own.
    places = [(lambda t: t, b"", b""), (lambda t: [t], b"l", b"\x00"),
              (lambda t: {t: None}, b"d", b"N\x00"), (lambda t: {None: t}, b"dN", b"\x00")]
    for n in range(0, 80):
        for text in ("".join(chr(0x41 + i % 26) for i in range(n)), "\u00e9" * (n // 2)):
            raw = text.encode()
            for wrap, head, tail in places:
                assert vemo.Pack(wrap(text)) == head + b"s" + raw + b"\x00" + tail
                for at in range(len(text)):
                    with pytest.raises(ValueError, match="NUL at UTF-8 byte %d$"
                                       % len(text[:at].encode())):
                        vemo.Pack(wrap(text[:at] + "\x00" + text[at + 1:]))


def test_deep_nesting_raises_recursion_error():
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        vemo.Pack(deep)
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        vemo.Pack({"loop": loop})
    for tag in b"ldtSR":
        with pytest.raises(RecursionError):
            vemo.Unpack(bytearray([tag]) * 100000)
    assert vemo.Unpack(vemo.Pack([[1]])) == [[1]]  # nothing left behind


@pytest.mark.parametrize("collector_on", [True, False])
def test_unpacking_a_large_value_leaves_the_collector_as_it_was(collector_on):
    value = [{"k": [i, str(i)]} for i in range(20000)]
    packed = vemo.Pack(value)
    assert len(packed) > 64 * 1024  # large enough for unpacking to hold the collector off
    try:
        gc.enable() if collector_on else gc.disable()
        assert vemo.Unpack(packed) == value
        assert gc.isenabled() == collector_on
        with pytest.raises(RecursionError):
            vemo.Unpack(bytearray(b"l") * 100000)
        assert gc.isenabled() == collector_on
    finally:
        gc.enable()


def test_moderate_nesting_works():
    value = 1
    for _ in range(300):
        value = [value]
    assert same(roundtrip(value), value)


def test_arguments():
    assert vemo.Pack() is None
    assert vemo.Pack(1, 2, key=3) == vemo.Pack(1)
    assert vemo.Unpack() is None
    for not_bytes in ("N", None, 7, [1]):
        assert vemo.Unpack(not_bytes) is None
    # any bytes-like object is read
    for data in (b"i\x01\x00\x00\x00", memoryview(bytearray(b"i\x01\x00\x00\x00")),
                 memoryview(b"xxi\x01\x00\x00\x00")[2:]):
        assert vemo.Unpack(data) == 1
    for empty in (bytearray(), b"", memoryview(b"")):
        assert vemo.Unpack(empty) is None
    with pytest.raises(BufferError):  # a strided view has no bytes in one piece
        vemo.Unpack(memoryview(b"iXX\x01XX").cast("B")[::3])
    sub = type("BA", (bytearray,), {})(vemo.Pack(5))
    assert vemo.Unpack(sub) == 5


def test_unpack_returns_the_first_of_several_values():
    data = vemo.Pack([1]) + vemo.Pack("second") + vemo.Pack({"third": 3})
    assert vemo.Unpack(data) == [1]
    assert vemo.Unpack(vemo.Pack(None) + vemo.Pack(2)) is None
    # What follows the first value is not read: nesting there too deep to decode raises nothing.
    assert vemo.Unpack(vemo.Pack(7) + bytearray(b"l" * 100000)) == 7


@pytest.mark.parametrize("data, expected", [
    (b"\x00", None), (b"Z", None), (b"N", None),
    (b"b\x01", True), (b"b\x00", False),
    (b"q" + struct.pack("<q", -5), -5),
    (b"li\x01\x00\x00\x00", [1]),  # the end byte is missing: the list ends with the data
    (b"lZi\x02\x00\x00\x00\x00", [2]),  # an unknown tag inside a list is left out
    (b"s\xff\x00", None),  # not UTF-8
])
def test_decoding_of_odd_bytes(data, expected):
    assert same(vemo.Unpack(bytearray(data)), expected)


def utf8_or_none(raw):
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return None


def test_text_decodes_as_the_interpreter_decodes_it():
    # Every lead byte with continuation bytes at and beyond the edges of their ranges (overlong
    # forms, surrogates, code points past U+10FFFF, sequences cut short), after ASCII and after a
    # two-byte character so that each kind of str is made, and at the end of long text. Text that
    # is not UTF-8 gives no object: a list leaves it out, a dict the entry.
    edges = [0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0]
    seqs = [bytes([lead]) for lead in range(1, 256)]
    seqs += [bytes([lead, b]) for lead in range(0x80, 0x100) for b in range(1, 256)]
    seqs += [bytes([lead, b, c]) for lead in range(0xE0, 0x100) for b in edges for c in edges]
    seqs += [bytes([lead, b, c, 0x80]) for lead in range(0xF0, 0xF8) for b in edges for c in edges]
    texts = [pre + seq + post for seq in seqs
             for pre, post in ((b"ab", b""), (b"\xc3\xa9", b"z"), (b"y" * 250, b""))]
    data = bytearray(b"l" + b"".join(b"s" + t + b"\x00" for t in texts) + b"\x00")
    decoded = [utf8_or_none(t) for t in texts]
    assert vemo.Unpack(data) == [s for s in decoded if s is not None]
    keyed = bytearray(b"d" + b"".join(b"s" + t + b"\x00i\x01\x00\x00\x00" for t in texts[:3000])
                      + b"\x00")
    assert vemo.Unpack(keyed) == {s: 1 for s in decoded[:3000] if s is not None}


def test_packing_leaves_reference_counts_alone():
    item = "item-%d" % 12345
    value = [item, {item: (item,)}]
    before = sys.getrefcount(item)
    for _ in range(100):
        vemo.Pack(value)
    assert sys.getrefcount(item) == before
    back = roundtrip(value)
    assert sys.getrefcount(back) == 2  # the name and the argument: nothing else holds it


def test_pack_and_unpack_do_not_import_numpy():
    code = ("import sys, datetime, vemo\n"
            "v = [1, 'a', {2: b'x'}, {3}, range(2), datetime.datetime(2000, 1, 1), 2.5, 1j]\n"
            "assert vemo.Unpack(vemo.Pack(v)) == v\n"
            "print('numpy' in sys.modules)\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert proc.stdout.strip() == "False"
