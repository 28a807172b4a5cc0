# Bound native classes end to end: one build for the first instance, none in later processes,
# rebuilds after edits, compile errors, reloads in a running process and many instances.
from conftest import run, write
from test_func_build import REBUILD, bump_mtime

COUNTER_H = '''
#pragma once
class Counter {
public:
    inline static long long made = 0, freed = 0;
    int m_n = 0;
    Counter() { made++; }
    explicit Counter(int n) : m_n(n) { made++; }
    ~Counter() { freed++; }
    int step(int by) { return m_n += by * FACTOR; }
    double mix(double a, double b) { return a * m_n + b; }
    long long made_count() { return made; }
    long long freed_count() { return freed; }
};
'''

COUNTER_PY = '''
    import vemo

    @vemo.object(include="counter.h")
    class Counter:
        n: int = "__bind__: m_n"
        def __init__(self, n: int):
            pass
        def step(self, by: int) -> int:
            pass
        def mix(self, a: "double", b: "double") -> "double":
            pass
        def made_count(self) -> "long long":
            pass
        def freed_count(self) -> "long long":
            pass

    @vemo.func()
    def twice(x: int) -> int:
        """
        return 2 * x;
        """

    c = Counter(5)
    print("step", c.step(1), c.step(2), c.n, twice(c.n))
'''


def test_first_instance_builds_once_later_processes_reuse_and_edits_rebuild(tmp_path):
    write(tmp_path / "counter.h", "#define FACTOR 1\n" + COUNTER_H)
    write(tmp_path / "counter.py", COUNTER_PY)
    first = run(tmp_path / "counter.py", tmp_path).stdout.splitlines()
    assert first == ["Tavlo is Rebuilding counter ", "Tavlo finished Building", "Tavlo Reloaded",
                     "step 6 8 8 16"]
    assert run(tmp_path / "counter.py", tmp_path).stdout.splitlines() == ["step 6 8 8 16"]

    write(tmp_path / "counter.h", "#define FACTOR 10\n" + COUNTER_H)  # a touched header
    bump_mtime(tmp_path / "counter.h")
    touched = run(tmp_path / "counter.py", tmp_path).stdout
    assert touched.count(REBUILD) == 1 and "step 15 35 35 70" in touched
    assert REBUILD not in run(tmp_path / "counter.py", tmp_path).stdout

    # a method's signature changes: the stub passes the new parameter
    edited = COUNTER_PY.replace('def step(self, by: int) -> int:', 'def step(self, by: "double") -> int:')
    write(tmp_path / "counter.py", edited.replace("c.step(2)", "c.step(2.9)"))
    write(tmp_path / "counter.h", "#define FACTOR 10\n" + COUNTER_H.replace("int step(int by)",
                                                                            "int step(double by)"))
    out = run(tmp_path / "counter.py", tmp_path).stdout
    assert out.count(REBUILD) == 1 and "step 15 44 44 88" in out
    assert REBUILD not in run(tmp_path / "counter.py", tmp_path).stdout


def test_missing_native_member_is_a_compile_error_with_diagnostics(tmp_path):
    write(tmp_path / "counter.h", "#define FACTOR 1\n" + COUNTER_H)
    write(tmp_path / "broken.py", '''
        import vemo

        @vemo.object(include="counter.h", classname="Counter")
        class Broken:
            def vanish(self) -> int:
                pass

        for attempt in range(2):
            try:
                Broken()
            except Exception as e:
                print("raised", type(e).__name__, "Broken_vanish_stub" in str(e), "vanish" in str(e))
    ''')
    out = [l for l in run(tmp_path / "broken.py", tmp_path).stdout.splitlines()
           if not l.startswith("Tavlo")]
    assert out == ["raised CompileError True True"] * 2


def test_reload_gives_new_code_while_old_instances_keep_theirs(tmp_path):
    write(tmp_path / "counter.h", "#define FACTOR 1\n" + COUNTER_H)
    write(tmp_path / "counter.py", COUNTER_PY.replace('    c = Counter(5)\n', '').replace(
        '    print("step", c.step(1), c.step(2), c.n, twice(c.n))\n', '''
    @vemo.object(include="counter.h", classname="Counter")
    class Spare:
        def mix(self, a: "double", b: "double") -> "double":
            pass
    '''))
    write(tmp_path / "main.py", '''
        import gc, importlib, pathlib
        import vemo
        import counter
        OldType, OldSpare = counter.Counter, counter.Spare
        old = counter.Counter(1)
        src = pathlib.Path(counter.__file__)
        src.write_text(src.read_text().replace("def step(self, by: int) -> int:",
                                               "def step(self, by: int, again: int = 3) -> int:"))
        header = src.parent / "counter.h"
        header.write_text(header.read_text().replace("int step(int by)", "int step(int by, int again)")
                          .replace("by * FACTOR", "by * again"))
        importlib.reload(counter)
        new = counter.Counter(1)
        print("new", new.step(2), new.step(2, again=1), counter.Counter is vemo.Counter)
        print("old", old.step(2), OldType is not counter.Counter)
        print("old type", OldType(1).step(2))
        try:
            OldSpare()
        except RuntimeError as e:
            print("never used", e)
        try:
            new.step  # bound
            counter.Counter.step(old, 1)
        except TypeError as e:
            print("mixed", "current definition" in str(e))
        keep = [old, new, OldType]
        gc.collect()
    ''')
    out = [l for l in run(tmp_path / "main.py", tmp_path).stdout.splitlines()
           if not l.startswith("Tavlo")]
    assert out == ["new 7 9 True", "old 3 True", "old type 3",
                   "never used Spare: this type belongs to an earlier definition of Spare; "
                   "use the current one",
                   "mixed True"]


def test_a_million_instances_leave_nothing_behind(tmp_path):
    write(tmp_path / "counter.h", "#define FACTOR 1\n" + COUNTER_H)
    write(tmp_path / "counter.py", COUNTER_PY)
    write(tmp_path / "cycles.py", '''
        import os
        from counter import Counter

        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        def cycles(n):
            for i in range(n):
                c = Counter(i)
                c.n = c.step(1)
                c.mix(1.5, 2.0)
                del c

        probe = Counter(0)
        cycles(100000)
        before = rss()
        cycles(1000000)
        grown = rss() - before
        made, freed = probe.made_count(), probe.freed_count()
        print("counts", made - freed, made)
        print("flat", grown < 2 * 1024 * 1024, grown)
    ''')
    out = run(tmp_path / "cycles.py", tmp_path).stdout.splitlines()
    counts = [l for l in out if l.startswith("counts")][0].split()
    # the module's own instance and the probe stay; every other one was freed exactly once
    assert counts[1:] == ["2", str(2 + 1100000)]
    assert [l for l in out if l.startswith("flat")][0].split()[1] == "True", out
