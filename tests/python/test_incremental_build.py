# Rebuilds redo only what changed: deterministic generated files, reused objects, debug info only
# when asked for, and libraries left by earlier builds.
import os
import shutil
import subprocess
import sys

from conftest import user_cache_env, write

BUILT = "Tavlo finished Building"

ONE = '''
    import vemo

    @vemo.func(include="one.h")
    def second() -> int:
        """
        return 2 * INNER;
        """

    @vemo.func()
    def first() -> int:
        """
        return 1;
        """
'''

TWO = '''
    import vemo

    @vemo.func()
    def two(x: int) -> int:
        """
        return x + 20;
        """
'''


def run(path, *modules):
    # two.two runs first: a build it starts serves the calls after it.
    proc = subprocess.run([sys.executable, "-c", "import %s; t = two.two(1); print('values', "
                           "one.second(), one.first(), t)" % ", ".join(modules)],
                          cwd=str(path), capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def snapshot(folder):
    """Bytes of every generated source and the time of every object file."""
    sources = {p.name: p.read_bytes() for p in (folder / "src").iterdir()}
    objects = {p.name: p.stat().st_mtime_ns for p in (folder / "obj").glob("*.o")}
    return sources, objects


def make_folder(tmp_path):
    write(tmp_path / "one.py", ONE)
    write(tmp_path / "two.py", TWO)
    write(tmp_path / "one.h", '#include "inner.h"\n')
    write(tmp_path / "inner.h", "#define INNER 3\n")
    return tmp_path / "_jit_"


def test_rebuild_writes_identical_sources_and_recompiles_only_what_changed(tmp_path):
    jit = make_folder(tmp_path)
    out = run(tmp_path, "one", "two")
    assert BUILT in out and "values 6 1 21" in out
    cold_sources, cold_objects = snapshot(jit)
    # A folder with an include list compiles each function of a module as a unit of its own
    # (one has two, two has one), and registers them in source order, not name order.
    one_stub = cold_sources["one.stub.cpp"].decode()
    assert one_stub.index("tavlo_second_register(") < one_stub.index("tavlo_first_register(")
    assert {"one.fn.second.cpp", "one.fn.first.cpp"} <= set(cold_sources)
    assert len(cold_objects) == 4

    # The same declarations, imported in the other order, give byte-identical files and reuse
    # every object.
    for leftover in (jit / "bin").iterdir():
        leftover.unlink()
    out = run(tmp_path, "two", "one")
    assert BUILT in out and "values 6 1 21" in out
    assert snapshot(jit) == (cold_sources, cold_objects)

    # Editing one module recompiles that module alone.
    write(tmp_path / "two.py", TWO.replace("x + 20", "x + 30"))
    out = run(tmp_path, "one", "two")
    assert BUILT in out and "values 6 1 31" in out
    sources, objects = snapshot(jit)
    changed = {name for name in objects if objects[name] != cold_objects[name]}
    assert len(changed) == 1 and next(iter(changed)).startswith("two.")
    assert all(sources[name] == cold_sources[name] for name in sources if name.startswith("one."))

    # A header reached only through another header still recompiles the module that uses it.
    write(tmp_path / "inner.h", "#define INNER 4\n")
    write(tmp_path / "two.py", TWO)
    out = run(tmp_path, "one", "two")
    assert BUILT in out and "values 8 1 21" in out
    objects = snapshot(jit)[1]
    assert all(objects[name] != cold_objects[name] for name in objects if name.startswith("one."))


def test_debug_information_only_for_debug_builds(tmp_path):
    jit = make_folder(tmp_path)
    run(tmp_path, "one", "two")
    lib = jit / "bin" / f"{tmp_path.name}.so"
    assert b".debug_info" not in lib.read_bytes()
    assert all("-fwrapv" not in p.read_text() for p in (jit / "obj").glob("*.cmd"))

    write(tmp_path / "two.py", TWO.replace("@vemo.func()", "@vemo.func(debug=True)"))
    out = run(tmp_path, "one", "two")
    assert BUILT in out and "values 6 1 21" in out
    assert b".debug_info" in lib.read_bytes()


def test_library_built_by_an_earlier_version_still_loads(tmp_path):
    jit = make_folder(tmp_path)
    run(tmp_path, "one", "two")
    # Earlier versions kept no records beside their objects and wrote functions in any order.
    shutil.rmtree(jit / "obj")
    one_cpp = jit / "src" / "one.stub.cpp"
    old = one_cpp.read_text()
    calls = ["\ttavlo_%s_register(pHost,context,idx);\n" % name for name in ("second", "first")]
    assert calls[0] + calls[1] in old
    one_cpp.write_text(old.replace(calls[0] + calls[1], calls[1] + calls[0]))
    out = run(tmp_path, "one", "two")
    assert BUILT not in out and "values 6 1 21" in out

    # Its next build writes the sources afresh.
    write(tmp_path / "two.py", TWO.replace("x + 20", "x + 40"))
    out = run(tmp_path, "one", "two")
    assert BUILT in out and "values 6 1 41" in out
    assert one_cpp.read_text() == old


SHAPES = '''import hashlib, inspect, vemo
hashes = {}

def keep(f):
    hashes[f.__name__] = hashlib.md5(inspect.getsource(f).encode()).hexdigest()
    return f

@vemo.func(
    lang="cpp")
@keep
def spread(a: int,
           b: int) -> int:
    """
// a comment at the start of a line, and a quote: ' "
int r = a + b;   /* ) ] } */
return r;
"""
    #define NOTE "a comment indented like the body belongs to it"


# a comment at the margin does not
@vemo.func()
@keep
def text(s: str) -> str:
    """
    return s + "\\\\#'";
    """
x = (1,
  2)
@vemo.func()  # a comment after the decorator
@keep
async def last() -> int:
    """
    return 7;
    """'''


def test_read_source_matches_the_interpreters_text(tmp_path):
    for name, newline in (("lf_mod", "\n"), ("crlf_mod", "\r\n")):
        (tmp_path / f"{name}.py").write_bytes(SHAPES.replace("\n", newline).encode())
        proc = subprocess.run([sys.executable, "-c", f"import {name}; print({name}.spread(1, 2)); "
                               f"print(sorted({name}.hashes.items()))"],
                              cwd=str(tmp_path), capture_output=True, text=True, timeout=600)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert "\n3\n" in proc.stdout
        expected = eval(proc.stdout.splitlines()[-1])
        stub = (tmp_path / "_jit_" / "src" / f"{name}.stub.cpp").read_text()
        for func, digest in expected:
            assert f'"{digest}","{func}"' in stub, (name, func)


def test_warm_start_reads_sources_and_headers_without_the_parser(tmp_path):
    jit = make_folder(tmp_path)
    run(tmp_path, "one", "two")
    probe = ("import sys, one, two; print('values', one.second(), two.two(1)); "
             "print('parser', *(name in sys.modules for name in ('inspect', 'ast', '_vemo', "
             "'_vemo.func_header')))")

    def warm():
        proc = subprocess.run([sys.executable, "-c", probe], cwd=str(tmp_path),
                              capture_output=True, text=True, timeout=600)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return proc.stdout

    assert warm().splitlines() == ["values 6 21", "parser False False False False"]
    # The readings are kept in one file per module; a damaged one is read again by the parser and
    # written back as it was.
    cached = sorted((jit / "headers").iterdir(), key=lambda p: p.stat().st_size)
    assert len(cached) == 2
    good = cached[1].read_bytes()  # one's, with two readings
    cached[1].write_bytes(good[: len(good) // 2])
    out = warm()
    assert BUILT not in out and "values 6 21" in out
    assert cached[1].read_bytes() == good
    # An edited function's reading is added to the file, replacing the old one; a file holding more
    # replaced readings than live ones is written anew. A plain header like this one is read again
    # without the parser (the rebuild imports the helper package).
    head = len(b"vemo header pack 1\n")
    cached[1].write_bytes(good + good[head:] * 20)
    write(tmp_path / "one.py", ONE.replace("2 * INNER", "3 * INNER"))
    out = warm()
    assert BUILT in out and "values 9 21" in out and "parser False False True False" in out
    compacted = cached[1].read_bytes()
    assert len(compacted) == len(good) and compacted != good
    write(tmp_path / "one.py", ONE)
    assert "values 6 21" in warm()
    added = cached[1].read_bytes()
    assert added.startswith(compacted) and len(added) > len(compacted)
    # The later reading is the one taken: nothing is read or added again.
    assert warm().splitlines() == ["values 6 21", "parser False False False False"]
    assert cached[1].read_bytes() == added


def many_functions(count, edited=None):
    """A module of count functions f<i> returning a + i (a + 1000 for the edited one)."""
    text = "import vemo\n"
    for i in range(count):
        value = 1000 if i == edited else i
        text += '\n@vemo.func()\ndef f%d(a: int) -> int:\n    """\n    return a + %d;\n    """\n' % (
            i, value)
    return text


def test_large_module_builds_in_parts_and_an_edit_recompiles_one_part(tmp_path):
    count = 40
    (tmp_path / "big.py").write_text(many_functions(count))
    call_all = ("import big; print('sum', sum(getattr(big, 'f%d' % i)(1) for i in range(40)))")

    def run_big():
        proc = subprocess.run([sys.executable, "-c", call_all], cwd=str(tmp_path),
                              capture_output=True, text=True, timeout=600)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return proc.stdout

    out = run_big()
    assert "sum %d" % (count + sum(range(count))) in out
    jit = tmp_path / "_jit_"
    sources = sorted(p.name for p in (jit / "src").iterdir())
    assert sources == ["big.part0.cpp", "big.part0.stubs.cpp", "big.part1.cpp",
                       "big.part1.stubs.cpp", "big.part2.cpp", "big.part2.stubs.cpp",
                       "big.stub.cpp", tmp_path.name + ".init.cpp"]
    # Every function's code and registration stand in exactly one part's code file.
    parts = "".join((jit / "src" / n).read_text() for n in sources if ".part" in n)
    for i in range(count):
        assert parts.count("return a + %d;" % i) == 1
    assert parts.count("pHost->AddFunc(") == count

    def unit(obj):  # the unit's source, without the object's tag
        return obj.rsplit(".", 2)[0].replace(".unit.cpp", "").replace(".cpp", "")

    _, before = snapshot(jit)
    # the code and the stubs of three parts, and the registration (which the init file joins)
    assert sorted(map(unit, before)) == ["big.part0", "big.part0.stubs", "big.part1",
                                         "big.part1.stubs", "big.part2", "big.part2.stubs",
                                         "big.stub"]
    (tmp_path / "big.py").write_text(many_functions(count, edited=20))  # in the second part
    out = run_big()
    assert BUILT in out and "sum %d" % (count + sum(range(count)) - 20 + 1000) in out
    _, after = snapshot(jit)
    # An edited body recompiles its part's code alone: neither its stubs nor the registration.
    assert [unit(name) for name in after if after[name] != before.get(name)] == ["big.part1"]
    # A changed signature recompiles that part's stubs too.
    (tmp_path / "big.py").write_text(many_functions(count, edited=20).replace(
        "def f20(a: int) -> int:", "def f20(a: float) -> float:"))
    proc = subprocess.run([sys.executable, "-c", "import big; print('v', big.f20(1.5))"],
                          cwd=str(tmp_path), capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0 and "v 1001.5" in proc.stdout, proc.stdout + proc.stderr
    _, last = snapshot(jit)
    assert sorted(unit(name) for name in last if last[name] != after.get(name)) == [
        "big.part1", "big.part1.stubs"]


def test_small_module_stays_one_unit(tmp_path):
    (tmp_path / "small.py").write_text(many_functions(16))
    proc = subprocess.run([sys.executable, "-c", "import small; print('v', small.f15(1))"],
                          cwd=str(tmp_path), capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0 and "v 16" in proc.stdout, proc.stdout + proc.stderr
    assert sorted(p.name for p in (tmp_path / "_jit_" / "src").iterdir()) == [
        "small.cpp", "small.stub.cpp", tmp_path.name + ".init.cpp"]


STANDARD_INCLUDE = '''
    import vemo

    @vemo.func(include="regex")
    def common(s: str) -> int:
        """
        std::regex re("[0-9]+");
        auto b = std::sregex_iterator(s.begin(), s.end(), re);
        return (int)std::distance(b, std::sregex_iterator()) + EDIT;
        """
'''


def test_standard_includes_are_precompiled_for_the_folder_and_kept_exact(tmp_path):
    # The folder's header is made beside a build's units when it finishes before they do: a first
    # build compiles the regular expression templates' instantiations into the user's cache,
    # which takes longer than the header. A compile flag of its own keeps out the header made for
    # this include list when vemo was installed.
    cache = tmp_path / "cache"

    def build(edit):
        write(tmp_path / "std.py", STANDARD_INCLUDE.replace("EDIT", str(edit)))
        proc = subprocess.run([sys.executable, "-c", "import std; print('v', std.common('a1b22'))"],
                              cwd=str(tmp_path), capture_output=True, text=True, timeout=600,
                              env=user_cache_env(cache))
        assert proc.returncode == 0 and "v %d" % (2 + edit) in proc.stdout, (
            proc.stdout + proc.stderr)

    def unit_reads():  # the files the module's unit was compiled from
        record = next((tmp_path / "_jit_" / "obj").glob("std.unit.cpp.*.o.cmd"))
        return record.read_text()

    build(0)
    (folder,) = (cache / "vemo" / "includes").iterdir()
    gch = folder / "Jit_Object.h.gch"
    assert gch.exists() and '#include "regex"' in (folder / "Jit_Object.h").read_text()
    build(1)  # an edit compiles with it
    assert str(folder / "Jit_Object.h") in unit_reads()
    made = gch.stat().st_mtime_ns

    record = folder / "Jit_Object.h.gch.cmd"

    def record_times(ending):  # notes another time for the recorded files whose path ends so
        lines = record.read_text().split("\n")
        assert any(line.endswith(ending) for line in lines)
        record.write_text("\n".join(("1 " + line.split(" ", 1)[1]) if line.endswith(ending)
                                    else line for line in lines))

    # The shared header rewritten with the same text, as installing vemo again leaves it: its
    # text is in the folder's key, so the header stays.
    record_times("/tavlo/Jit_Object.h")
    build(2)
    assert gch.stat().st_mtime_ns == made

    # A header it was made from that changed (its recorded time differs) makes it again.
    record_times("/regex")
    build(3)  # dropped, and made again unless the build ends first
    assert not gch.exists() or gch.stat().st_mtime_ns != made

    # A header of the user's by that name is no standard header: nothing is precompiled for it.
    (tmp_path / "regex").write_text("#pragma once\n#include_next <regex>\n")
    build(4)
    assert str(folder / "Jit_Object.h") not in unit_reads()
    assert str(tmp_path / "regex") in unit_reads()


def test_build_does_not_wait_for_the_folder_header(tmp_path):
    # A unit that compiles faster than the folder's header: the build gives the header up and
    # leaves neither it nor its temporary files.
    cache = tmp_path / "cache"
    write(tmp_path / "quick.py", '''
        import vemo

        @vemo.func(include="random")
        def quick(a: int) -> int:
            """
            return a + 1;
            """
    ''')
    proc = subprocess.run([sys.executable, "-c", "import quick; print('v', quick.quick(1))"],
                          cwd=str(tmp_path), capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, XDG_CACHE_HOME=str(cache)))
    assert proc.returncode == 0 and "v 2" in proc.stdout, proc.stdout + proc.stderr
    (folder,) = (cache / "vemo" / "includes").iterdir()
    assert sorted(p.name for p in folder.iterdir()) == ["Jit_Object_pch.h"]
