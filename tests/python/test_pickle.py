# Decorated functions and bound-class instances across processes: pickling by reference, copies,
# process pools, and Unpack of any bytes-like object, also where the class's module is not imported.
import textwrap

import pytest

from conftest import run_script

STATS_H = r'''
#pragma once
#include <string>

class Stats {
public:
    double m_sum = 0;
    long long m_n = 0;
    std::string m_label;
    void add(double x) { m_sum += x; m_n++; }
    void serialize(unsigned long long streamId, bool reading) {
        Tavlo::Stream s(streamId);
        if (reading)
            s.Read(m_sum) && s.Read(m_n) && s.ReadString(m_label);
        else
            s.Write(m_sum) && s.Write(m_n) && s.WriteString(m_label);
    }
};

class Plain {
public:
    int m_v = 1;
};
'''

KIT_PY = '''
import vemo


@vemo.func
def add(a: int, b: int) -> int:
    """
    return a + b;
    """


@vemo.object(include="stats.h", serialization=1)
class Stats:
    total: "double" = "__bind__: m_sum"
    n: "long long" = "__bind__: m_n"
    label: str = "__bind__: m_label"

    def add(self, x: "double"):
        pass


@vemo.object(include="stats.h")
class Plain:
    v: int = "__bind__: m_v"


def stats(label, *xs):
    s = Stats()
    s.label = label
    for x in xs:
        s.add(x)
    return s


def summary(s):
    return (type(s).__name__, s.label, s.total, s.n)


class Outer:
    @vemo.func
    def nested(x: int) -> int:
        """
        return -x;
        """


def make_local():
    @vemo.func
    def local(x: int) -> int:
        """
        return x;
        """
    return local
'''


@pytest.fixture(scope="module")
def kit(tmp_path_factory):
    """A folder whose module kit.py is built once, and a runner of checks in it."""
    folder = tmp_path_factory.mktemp("kit")
    (folder / "stats.h").write_text(STATS_H)
    (folder / "kit.py").write_text(KIT_PY)
    run_script(folder, "import kit\nkit.add(1, 2); kit.Stats(); kit.Plain()\n", name="build.py")

    def check(source, name="check.py"):
        return run_script(folder, textwrap.dedent(source), name=name).stdout
    check.folder = folder
    return check


def test_functions_pickle_by_reference_and_unfindable_ones_refuse(kit):
    kit('''
        import pickle, sys, pytest
        import kit

        for proto in range(2, pickle.HIGHEST_PROTOCOL + 1):
            data = pickle.dumps(kit.add, proto)
            assert b"kit" in data and len(data) < 200, data
            assert pickle.loads(data) is kit.add
            assert pickle.loads(pickle.dumps(kit.Outer.nested, proto)) is kit.Outer.nested
        assert pickle.loads(pickle.dumps([kit.add, kit.add]))[1](2, 3) == 5

        # a function that cannot be found again by its module and qualified name: refused as a
        # local Python function is (AttributeError before 3.14)
        with pytest.raises((pickle.PicklingError, AttributeError), match="local"):
            pickle.dumps(kit.make_local())
        other = kit.add
        kit.add = kit.Outer.nested  # the name now holds another function
        with pytest.raises(pickle.PicklingError, match="kit.add"):
            pickle.dumps(other)
        kit.add = other

        # loading in a process that has not imported the module imports it
        open("add.pickle", "wb").write(pickle.dumps(kit.add))
        ''')
    out = run_script(kit.folder, '''
        import pickle, sys
        f = pickle.load(open("add.pickle", "rb"))
        print("kit" in sys.modules, f(20, 22), f is sys.modules["kit"].add)
        ''', name="load_add.py").stdout
    assert out.split() == ["True", "42", "True"], out


def test_serializable_instances_pickle_and_copy_others_raise_naming_the_class(kit):
    kit('''
        import copy, pickle, sys, pytest
        from kit import Stats, Plain, stats, summary

        s = stats("s", 1.5, 2)
        for proto in range(2, pickle.HIGHEST_PROTOCOL + 1):
            back = pickle.loads(pickle.dumps(s, proto))
            assert back is not s and summary(back) == ("Stats", "s", 3.5, 2), summary(back)
            # shared references stay shared within one pickle
            pair = pickle.loads(pickle.dumps([s, s, stats("t", 4)], proto))
            assert pair[0] is pair[1] and summary(pair[2]) == ("Stats", "t", 4, 1)

        for copier in (copy.copy, copy.deepcopy):
            c = copier(s)
            assert c is not s and summary(c) == summary(s)
            c.add(10)
            assert s.n == 2  # a copy owns its own native object
        held = copy.deepcopy({"a": s, "b": [s]})
        assert held["a"] is held["b"][0] and summary(held["a"]) == summary(s)

        # no reference is kept of the instance or its record
        before = sys.getrefcount(s)
        for _ in range(200):
            pickle.loads(pickle.dumps(s))
            copy.copy(s)
        assert sys.getrefcount(s) == before

        class Sub(Stats):
            pass
        for value, message in ((Plain(), "Plain'.*serialization=1"), ([Plain()], "Plain"),
                               (Sub(), "'Sub'.*subclass")):
            with pytest.raises(TypeError, match=message):
                pickle.dumps(value)
        with pytest.raises(TypeError, match="Plain.*serialization=1"):
            copy.copy(Plain())
        with pytest.raises(TypeError, match="Plain.*serialization=1"):
            copy.deepcopy(Plain())
        ''')


def test_spawn_pool_runs_functions_and_ships_instances(kit):
    out = kit('''
        import multiprocessing as mp
        import kit

        def total(s):
            return s.total

        if __name__ == "__main__":
            for method in ("spawn", "forkserver", "fork"):
                with mp.get_context(method).Pool(2) as pool:
                    sums = pool.starmap(kit.add, [(i, i) for i in range(6)])
                    totals = pool.map(total, [kit.stats("w", i) for i in range(4)])
                    back = pool.apply(kit.stats, ("made", 1, 2))
                print(method, sums, totals, kit.summary(back))
        ''', name="pool.py")
    lines = out.splitlines()
    for method, line in zip(("spawn", "forkserver", "fork"), lines):
        assert line == (f"{method} [0, 2, 4, 6, 8, 10] [0.0, 1.0, 2.0, 3.0] "
                        "('Stats', 'made', 3.0, 2)"), out


def test_unpack_reads_any_bytes_like_object(kit):
    kit('''
        import numpy as np
        import vemo
        from kit import stats, summary

        data = vemo.Pack([1, "ab", {"k": 2.5}, stats("x", 2)])
        for form in (bytes, bytearray, memoryview, lambda d: np.frombuffer(bytes(d), np.uint8)):
            back = vemo.Unpack(form(data))
            assert back[:3] == [1, "ab", {"k": 2.5}] and summary(back[3]) == ("Stats", "x", 2, 1)
        assert vemo.Unpack(memoryview(bytes(data))[0:0]) is None
        for other in ("text", 5, None, [1]):
            assert vemo.Unpack(other) is None
        ''')


def test_a_file_read_where_the_class_module_is_not_imported(kit):
    kit('''
        import vemo
        from kit import stats
        s = stats("saved", 1, 2, 3)
        open("saved.bin", "wb").write(vemo.Pack([s, 7, s, {"n": stats("inner", 5)}]))
        ''', name="writer.py")
    # the reader imports the module the records name, which binds the class
    out = run_script(kit.folder, '''
        import sys, vemo
        back = vemo.Unpack(open("saved.bin", "rb").read())
        print("kit" in sys.modules, back[1], [(type(v).__name__, v.label, v.n)
                                            for v in (back[0], back[2], back[3]["n"])])
        ''', name="reader.py").stdout
    assert out.strip() == ("True 7 [('Stats', 'saved', 3), ('Stats', 'saved', 3), "
                           "('Stats', 'inner', 1)]"), out
    # a record whose module or class is gone raises naming the class instead of dropping it
    out = run_script(kit.folder, '''
        import vemo, pytest
        data = open("saved.bin", "rb").read()
        with pytest.raises(ImportError, match=r"class 'Stats'.*no module 'kot'") as e:
            vemo.Unpack(data.replace(b".kit.Stats", b".kot.Stats"))
        assert e.value.name == "kot"
        with pytest.raises(ImportError, match=r"class 'Stuts'.*importing module 'kit' did not bind"):
            vemo.Unpack(data.replace(b".kit.Stats", b".kit.Stuts"))
        with pytest.raises(TypeError, match=r"'Plain'.*without serialization=1"):
            vemo.Unpack(data.replace(b".kit.Stats", b".kit.Plain"))
        print("ok")
        ''', name="reader_errors.py").stdout
    assert out.strip() == "ok"
