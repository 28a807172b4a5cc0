# Instances of bound classes in vemo.Pack / vemo.Unpack: '$' records with short names, payloads
# bounded by their length, classes that cannot be rebuilt, native errors, and fuzzed records.
# The classes are built once into a shared folder; every check runs in a fresh interpreter there.
import os
import textwrap

import pytest

from conftest import run_script

SHAPES_H = r'''
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

// Three doubles, written as they lie.
class Point {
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

// A mode, a text, fill bytes and a Python value. Reading misbehaves on purpose by mode: 1 reads
// only the mode, 2 asks for 64 bytes more than were written, 3 throws; writing with mode 3 throws.
class Blob {
public:
    std::string m_text;
    int m_fill = 0, m_mode = 0, m_readFailed = 0;
    Tavlo::Object m_extra{Tavlo::None()};
    void serialize(unsigned long long streamId, bool reading) {
        Tavlo::Stream s(streamId);
        if (!reading) {
            if (m_mode == 3) throw std::runtime_error("boom while writing");
            std::vector<char> fill((size_t)m_fill, 'f');
            s.Write(m_mode) && s.WriteString(m_text) && s.Write(m_fill) &&
                s.Write(fill.data(), m_fill) && s.WriteObject(m_extra);
            return;
        }
        if (!s.Read(m_mode) || m_mode == 1) return;
        if (m_mode == 3) throw std::runtime_error("boom while reading");
        if (!s.ReadString(m_text) || !s.Read(m_fill) || m_fill < 0 || m_fill > (1 << 20)) {
            m_readFailed = 1;
            return;
        }
        std::vector<char> fill((size_t)m_fill + (m_mode == 2 ? 64 : 0));
        if (!s.Read(fill.data(), (long long)fill.size()))
            m_readFailed = 1;
        else
            s.ReadObject(m_extra);
    }
};

class Plain {
public:
    int m_v = 1;
};
'''

GEO_PY = '''
import vemo


@vemo.object(include="shapes.h", serialization=1)
class Point:
    x: "double" = "__bind__: m_x"
    y: "double" = "__bind__: m_y"
    z: "double" = "__bind__: m_z"


@vemo.object(include="shapes.h", serialization=1)
class Blob:
    text: str = "__bind__: m_text"
    fill: int = "__bind__: m_fill"
    mode: int = "__bind__: m_mode"
    read_failed: int = "__bind__: m_readFailed"
    extra: "Tavlo::Object" = "__bind__: m_extra"


@vemo.object(include="shapes.h")
class Plain:
    v: int = "__bind__: m_v"


def point(x, y, z):
    p = Point()
    p.x, p.y, p.z = x, y, z
    return p


def blob(text, fill=0, mode=0, extra=None):
    b = Blob()
    b.text, b.fill, b.mode, b.extra = text, fill, mode, extra
    return b


def record(name, payload):
    """A '$' record: its header text (a full name and id, or '=id'), length and payload."""
    return b"$" + name.encode() + b"\\0" + struct.pack("<q", len(payload)) + payload


def full_name(cls):
    """The class's full name as the first record of a stream carries it."""
    data = bytes(vemo.Pack(cls()))
    return data[1:data.index(b"=")].decode()
'''

PRELUDE = '''
import struct, sys
import vemo, geo
from geo import Point, Blob, Plain, point, blob, record, full_name
'''


@pytest.fixture(scope="module")
def geo(tmp_path_factory):
    """A folder holding the built classes, and a runner of checks in it."""
    folder = tmp_path_factory.mktemp("geo")
    (folder / "shapes.h").write_text(SHAPES_H)
    (folder / "geo.py").write_text("import struct\n" + GEO_PY)
    run_script(folder, PRELUDE + "Point(); Blob(); Plain()\n", name="build.py")

    def check(source, name="check.py"):
        return run_script(folder, PRELUDE + textwrap.dedent(source), name=name).stdout
    check.folder = folder
    return check


def test_records_carry_full_names_once_ids_in_order_and_exact_lengths(geo):
    geo('''
        POINT, BLOB = full_name(Point), full_name(Blob)
        assert POINT.startswith("Tavlo::") and POINT.endswith(".geo.Point"), POINT
        assert BLOB == POINT[:-len("Point")] + "Blob"
        xyz = lambda *v: struct.pack("<3d", *v)

        three = vemo.Pack([point(1, 2, 3), point(4, 5, 6), point(7, 8, 9)])
        assert bytes(three) == (b"l" + record(POINT + "=1", xyz(1, 2, 3)) + record("=1", xyz(4, 5, 6))
                                + record("=1", xyz(7, 8, 9)) + b"\\0"), bytes(three)

        # ids by first use; the length is what serialize wrote, the nested value included
        b = blob("hi", fill=2, extra=7)
        mixed = vemo.Pack((point(1, 1, 1), b, point(2, 2, 2), b))
        body = (struct.pack("<i", 0) + b"hi\\0" + struct.pack("<i", 2) + b"ff"
                + b"i" + struct.pack("<i", 7))
        assert bytes(mixed) == (b"t" + record(POINT + "=1", xyz(1, 1, 1)) + record(BLOB + "=2", body)
                                + record("=1", xyz(2, 2, 2)) + record("=2", body) + b"\\0")

        # a long payload: the length still covers exactly what was written
        big = vemo.Pack([blob("x", fill=40000), 5])
        n = struct.unpack_from("<q", big, 2 + len(BLOB) + 3)[0]
        assert n == 4 + 2 + 4 + 40000 + 1, n
        assert len(big) == 2 + len(BLOB) + 3 + 8 + n + 5 + 1
        back = vemo.Unpack(big)
        assert (back[0].text, back[0].fill, back[1]) == ("x", 40000, 5)
        ''')


def test_nested_instances_round_trip_and_share_short_names_with_their_values(geo):
    geo('''
        inner = point(0.5, -1, 2)
        value = {"a": [point(1, 2, 3), (inner, "s")],
                 "b": blob("outer", fill=5, extra=[inner, {"k": blob("in", extra=point(9, 9, 9))}])}
        data = vemo.Pack(value)
        # Point and Blob are named in full once each, also where they sit inside a payload
        assert bytes(data).count(b"Tavlo::") == 2, bytes(data)
        back = vemo.Unpack(data)
        xyz = lambda p: (p.x, p.y, p.z)
        assert type(back["a"][0]) is Point and xyz(back["a"][0]) == (1, 2, 3)
        assert xyz(back["a"][1][0]) == (0.5, -1, 2) and back["a"][1][1] == "s"
        b = back["b"]
        assert type(b) is Blob and (b.text, b.fill, b.mode, b.read_failed) == ("outer", 5, 0, 0)
        assert xyz(b.extra[0]) == (0.5, -1, 2)
        assert b.extra[1]["k"].text == "in" and xyz(b.extra[1]["k"].extra) == (9, 9, 9)

        # packing holds no reference to the instances afterwards
        p = point(1, 2, 3)
        before = sys.getrefcount(p)
        for _ in range(100):
            vemo.Unpack(vemo.Pack([p, {"p": p}]))
        assert sys.getrefcount(p) == before
        ''')


def test_pickled_instances_nest_grow_and_fail_without_disturbing_the_next(geo):
    geo('''
        import pickle, pytest
        xyz = lambda p: (p.x, p.y, p.z)
        # instances written and read inside another's payload, and one far larger than the rest
        nested = blob("outer", fill=3, extra=[point(1, 2, 3), blob("in", extra=point(4, 5, 6))])
        big = blob("big", fill=200000, extra=point(7, 8, 9))
        for value in ([nested, big, point(0, 0, 1)], [big, nested, nested]):
            back = pickle.loads(pickle.dumps(value, 5))
            outer = next(b for b in back if type(b) is Blob and b.text == "outer")
            assert xyz(outer.extra[0]) == (1, 2, 3) and outer.extra[1].text == "in"
            assert xyz(outer.extra[1].extra) == (4, 5, 6)
            large = next(b for b in back if type(b) is Blob and b.text == "big")
            assert (large.fill, xyz(large.extra)) == (200000, (7, 8, 9))

        # a serialize that throws, writing or reading, leaves the next pickle whole
        with pytest.raises(RuntimeError, match="boom while writing"):
            pickle.dumps([point(1, 1, 1), blob("x", mode=3)])
        with pytest.raises(RuntimeError, match="boom while reading"):
            vemo._restore_instance("geo", "Blob", struct.pack("<i", 3))
        again = pickle.loads(pickle.dumps([point(1, 2, 3), nested], 5))
        assert xyz(again[0]) == (1, 2, 3) and xyz(again[1].extra[1].extra) == (4, 5, 6)
        ''')


def test_a_file_written_by_one_process_is_read_by_another(geo):
    geo('''
        data = vemo.Pack([point(1, 2, 3), blob("saved", fill=1, extra={"n": 1}), point(4, 5, 6)])
        open("saved.bin", "wb").write(data)
        ''', name="writer.py")
    geo('''
        back = vemo.Unpack(bytearray(open("saved.bin", "rb").read()))
        assert [(p.x, p.y, p.z) for p in (back[0], back[2])] == [(1, 2, 3), (4, 5, 6)]
        assert (back[1].text, back[1].extra) == ("saved", {"n": 1})
        ''', name="reader.py")


def test_records_of_classes_that_cannot_be_bound_raise_and_nameless_ones_are_skipped(geo):
    geo('''
        import pytest
        POINT = full_name(Point)
        xyz = struct.pack("<3d", 1, 2, 3)
        framed = lambda rec: bytearray(b"li\\1\\0\\0\\0" + rec + b"s$=1\\0" + b"\\0")
        # a class the record names but this process cannot bind: the value is not dropped
        raising = {
            "unknown class": (record(POINT[:-5] + "Pxint=1", xyz), ImportError, "'Pxint'"),
            "unknown library": (record("Tavlo::nolib.geo.Point=1", xyz), ImportError, "'Point'"),
            "unknown module": (record(POINT.replace(".geo.", ".nogeo.") + "=1", xyz), ImportError,
                               "no module 'nogeo'"),
            "class without serialization": (record(POINT[:-5] + "Plain=1", b"\\1\\0\\0\\0"),
                                            TypeError, "'Plain'.*serialization=1"),
        }
        for label, (rec, error, message) in raising.items():
            with pytest.raises(error, match=message):
                vemo.Unpack(framed(rec))
        # a header that names no class of vemo is skipped by its length
        for rec in (record("geo.Point=1", xyz), record("=5", xyz)):
            assert vemo.Unpack(framed(rec)) == [1, "$=1"], rec
        ''')
    # a process that never imported the classes imports the module the records name
    geo('''
        open("unread.bin", "wb").write(vemo.Pack([1, point(1, 2, 3), blob("b", extra=[3]), 2]))
        ''', name="unread_writer.py")
    out = run_script(geo.folder, '''
        import sys, vemo
        back = vemo.Unpack(bytearray(open("unread.bin", "rb").read()))
        print("geo" in sys.modules, back[0], back[3], back[1].x, back[1].z, back[2].text, back[2].extra)
        ''', name="unread_reader.py").stdout
    assert out.split() == ["True", "1", "2", "1.0", "3.0", "b", "[3]"], out


def test_the_record_length_bounds_what_serialize_reads(geo):
    geo('''
        # reads less: the rest of its record is skipped; reads past: a failed read, not the next value
        for mode, failed in ((1, 0), (2, 1)):
            data = vemo.Pack([blob("abc", fill=10, mode=mode, extra="tail"), 7, "after"])
            back = vemo.Unpack(data)
            assert len(back) == 3 and back[1:] == [7, "after"], (mode, back)
            assert (back[0].mode, back[0].read_failed) == (mode, failed)
            assert back[0].extra is None  # nothing was read past the fill bytes

        # a length beyond the data: no object and no read past the end
        rec = vemo.Pack(point(1, 2, 3))
        head = rec.index(b"\\0") + 1
        damaged = lambda length: rec[:head] + struct.pack("<q", length) + rec[head + 8:]
        for length in (25, 1 << 40, -1):
            assert vemo.Unpack(damaged(length)) is None, length
        for length in (26, 1 << 40, -1):  # in a list the end byte is data too
            listed = vemo.Unpack(bytearray(b"l") + damaged(length) + b"\\0")
            assert not any(isinstance(v, Point) for v in listed), (length, listed)
        # a header cut short
        assert vemo.Unpack(rec[:head - 2]) is None
        ''')


def test_what_cannot_be_packed_or_read_back_raises_naming_the_class(geo):
    geo('''
        import pytest

        class Sub(Point):
            pass

        for value, name in ((Plain(), "Plain"), ([1, Plain()], "Plain"), (Sub(), "Sub")):
            with pytest.raises(TypeError, match=name):
                vemo.Pack(value)
        with pytest.raises(RuntimeError, match=r"Blob\\.serialize.*boom while writing"):
            vemo.Pack([point(1, 2, 3), blob("x", mode=3)])
        with pytest.raises(TypeError, match=r"Blob\\.serialize: .*'object'"):  # a value it cannot pack
            vemo.Pack(blob("x", extra=object()))
        selfish = blob("x")
        selfish.extra = selfish
        with pytest.raises(RecursionError):
            vemo.Pack(selfish)
        selfish.extra = None

        # a record whose serialize throws on reading: Unpack raises, nothing half-read comes back
        good = vemo.Pack([point(1, 2, 3), blob("x", mode=0)])
        at = good.index(b"Blob=2\\0") + 7 + 8
        bad = good[:at] + struct.pack("<i", 3) + good[at + 4:]
        with pytest.raises(RuntimeError, match=r"Blob\\.serialize.*boom while reading"):
            vemo.Unpack(bad)
        # the engine and the classes are fine afterwards
        assert vemo.Unpack(good)[1].text == "x"
        ''')


def test_mutated_streams_with_records_never_fail_or_leak(geo):
    fuzz_dir = os.path.dirname(os.path.abspath(__file__))
    geo(f'''
        import random, tracemalloc
        sys.path.insert(0, {fuzz_dir!r})
        from test_pack_fuzz import mutate, random_value

        rng = random.Random(311)
        seeds = []
        for i in range(60):
            things = [point(rng.random(), i, -i), blob("t%d" % i, fill=rng.randrange(40),
                                                       mode=rng.choice((0, 0, 1, 2)),
                                                       extra=random_value(rng, 3))]
            seeds.append(vemo.Pack([random_value(rng, 3), things, things[0], random_value(rng, 4)]))
        inputs = [mutate(rng, rng.choice(seeds)) for _ in range(6000)]

        def unpack_all():
            # a mutated mode may make Blob throw, a mutated header name a class that cannot be
            # bound: the errors allowed
            for data in inputs:
                try:
                    vemo.Unpack(data)
                except RuntimeError as e:
                    assert "Blob.serialize" in str(e), e
                except (ImportError, TypeError) as e:
                    assert "vemo.Unpack: cannot" in str(e), e

        unpack_all()
        tracemalloc.start()
        unpack_all()
        first, _ = tracemalloc.get_traced_memory()
        for _ in range(3):
            unpack_all()
        last, _ = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        assert last - first < 16 * 1024, (first, last)
        ''')
