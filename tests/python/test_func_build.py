# Decorated functions end to end: generate, compile, link, load, run, and rebuild when things change.
import os

from conftest import run, write

REBUILD = "Tavlo is Rebuilding"


def bump_mtime(path):
    later = os.stat(path).st_mtime + 5
    os.utime(path, (later, later))


CALC = '''
    import vemo

    @vemo.func(lang="cpp", include="calc.h")
    def add(a: int, b: "long long" = 2) -> int:
        """
        return a + b + OFFSET;
        """

    print("add", add(1, 2), add(5), add(b=3, a=4))
'''


def test_first_run_builds_later_runs_reuse_and_changes_rebuild(tmp_path):
    proj, elsewhere = tmp_path / "proj", tmp_path / "elsewhere"
    write(proj / "calc.h", "#define OFFSET 0\n")
    write(proj / "calc.py", CALC)
    elsewhere.mkdir()

    first = run(proj / "calc.py", elsewhere)
    assert first.stdout.splitlines() == [
        "Tavlo is Rebuilding calc ", "Tavlo finished Building", "Tavlo Reloaded", "add 3 7 7"]
    jit = proj / "_jit_"
    assert sorted(p.name for p in (jit / "src").iterdir()) == ["calc.cpp", "calc.stub.cpp",
                                                               "proj.init.cpp"]
    assert sorted(p.name for p in (jit / "bin").iterdir()) == ["proj.so", "proj.so.stamp"]
    assert any(p.suffix == ".o" for p in (jit / "obj").rglob("*"))
    assert list(elsewhere.iterdir()) == []  # the working directory is left untouched

    second = run(proj / "calc.py", elsewhere)
    assert second.stdout.splitlines() == ["add 3 7 7"]

    write(proj / "calc.h", "#define OFFSET 100\n")  # a changed include rebuilds once
    bump_mtime(proj / "calc.h")
    third = run(proj / "calc.py", elsewhere)
    assert REBUILD in third.stdout and "add 103 107 107" in third.stdout
    assert REBUILD not in run(proj / "calc.py", elsewhere).stdout

    write(proj / "calc.py", CALC.replace("a + b + OFFSET", "a * b + OFFSET"))
    edited = run(proj / "calc.py", elsewhere)
    assert REBUILD in edited.stdout and "add 102 110 112" in edited.stdout
    assert REBUILD not in run(proj / "calc.py", elsewhere).stdout
    assert list(elsewhere.iterdir()) == []


def test_values_cross_the_boundary_both_ways(tmp_path):
    write(tmp_path / "crossing.py", '''
        import numpy as np
        import vemo

        @vemo.func()
        def mix(i: int, ll: "long long", d: float, s: str, flag: bool) -> str:
            """
            return s + ":" + std::to_string(i + 1) + ":" + std::to_string(ll * 2) + ":"
                + std::to_string(d * 2) + ":" + (flag ? "yes" : "no");
            """

        @vemo.func()
        def big(x: "long long") -> "long long":
            """
            return x * 3;
            """

        @vemo.func()
        def half(x: float) -> float:
            """
            return x / 2;
            """

        @vemo.func()
        def negate(b: bool) -> bool:
            """
            return !b;
            """

        @vemo.func()
        def apply(f, x: int):
            """
            return f(x, "two");
            """

        @vemo.func()
        def total(arr) -> float:
            """
            double* data = (double*)arr.Data();
            int n = (int)(long long)arr["size"];
            double sum = 0;
            for (int i = 0; i < n; i++) sum += data[i];
            return sum;
            """

        @vemo.func()
        def nothing() -> None:
            """
            return Tavlo::None();
            """

        @vemo.func()
        def pick(d, key: str):
            """
            return d[key.c_str()];
            """

        @vemo.func(include="stdexcept")
        def throws() -> int:
            """
            throw std::runtime_error("bad thing");
            """

        @vemo.func()
        def identity(x, y: int = 0):
            """
            return x;
            """

        # Calls keep reference counts balanced: on the fast path, with keywords and defaults, and
        # when a conversion fails inside the stub.
        import sys
        token = object()
        before = sys.getrefcount(token)
        for _ in range(1000):
            assert identity(token) is token
            assert identity(y=1, x=token) is token
            try:
                identity(token, "not an int")
            except TypeError:
                pass
        print("refs kept", sys.getrefcount(token) == before)

        print(mix(1, 2**40, 1.25, "s", True))
        print(big(2**40), half(3), negate(True), negate(False))
        print(apply(lambda a, b: (a, b), 7), apply(lambda a, b: apply(lambda c, d: (a, b, c, d),
                                                                      a + 1), 7))
        print(total(np.arange(5, dtype=np.float64)))
        print(nothing(), pick({"k": [1, 2]}, "k"))
        for bad in (lambda: big("x"), lambda: half("y"), throws):
            try:
                bad()
            except (TypeError, RuntimeError) as e:
                print(type(e).__name__, e)
    ''')
    out = run(tmp_path / "crossing.py", tmp_path).stdout.splitlines()[3:]
    assert out.pop(0) == "refs kept True"
    assert out[0] == "s:2:2199023255552:2.500000:yes"
    assert out[1] == f"{3 * 2**40} 1.5 False True"  # a bool result is a Python bool
    assert out[2] == "(7, 'two') (7, 'two', 8, 'two')"  # a call from inside a call
    assert out[3] == "10.0"
    assert out[4] == "None [1, 2]"
    assert out[5].startswith("TypeError")
    assert out[6].startswith("TypeError")
    assert out[7] == "RuntimeError throws(): native code threw an exception: bad thing"


def test_compile_error_raises_with_diagnostics_then_fix_and_reload(tmp_path):
    write(tmp_path / "mod.py", '''
        import vemo

        @vemo.func()
        def value() -> int:
            """
            return 1
            """
    ''')
    write(tmp_path / "main.py", '''
        import importlib, pathlib, vemo
        import mod
        try:
            mod.value()
        except Exception as e:
            print("raised", type(e).__name__, "mod.py:7:" in str(e) and "error: expected" in str(e))
        src = pathlib.Path(mod.__file__)
        for n in range(1, 5):
            text = src.read_text()
            text = text.replace("return 1\\n", "return 1;\\n") if n == 1 else text.replace(
                "return %d;" % (n - 1), "return %d;" % n)
            src.write_text(text)
            importlib.reload(mod)
            print("value", mod.value(), mod.value())
    ''')
    out = run(tmp_path / "main.py", tmp_path).stdout
    lines = [l for l in out.splitlines() if not l.startswith("Tavlo")]
    assert lines == ["raised CompileError True", "value 1 1", "value 2 2", "value 3 3", "value 4 4"]


def test_library_of_several_modules_and_a_reused_factory(tmp_path):
    write(tmp_path / "one.py", '''
        import vemo
        cpp = vemo.func(lang="cpp")

        @cpp
        def a() -> int:
            """
            return 1;
            """

        @cpp
        def b() -> int:
            """
            return 2;
            """
    ''')
    write(tmp_path / "two.py", '''
        import vemo

        @vemo.func()
        def c(x: int = 3) -> int:
            """
            return x * 10;
            """
    ''')
    write(tmp_path / "main.py", '''
        import one, two
        print(one.a(), one.b(), two.c(), one.a())
    ''')
    proc = run(tmp_path / "main.py", tmp_path)
    assert proc.stdout.count(REBUILD) == 1  # one build serves every module of the folder
    assert proc.stdout.splitlines()[-1] == "1 2 30 1"
    assert sorted(p.name for p in (tmp_path / "_jit_" / "src").iterdir()) == sorted([
        "one.cpp", "one.stub.cpp", "two.cpp", "two.stub.cpp", tmp_path.name + ".init.cpp"])


def test_builds_with_setuptools_copy_when_distutils_is_missing(tmp_path):
    write(tmp_path / "nodist.py", '''
        import sys
        sys.modules["distutils"] = None  # as on interpreters without distutils
        import vemo

        @vemo.func()
        def one() -> int:
            """
            return 1;
            """
        print("one", one())
    ''')
    proc = run(tmp_path / "nodist.py", tmp_path)
    assert proc.stdout.splitlines()[-1] == "one 1"


def test_rebuild_inside_a_native_callback_keeps_the_running_code_mapped(tmp_path):
    write(tmp_path / "other.py", """
        import vemo

        @vemo.func()
        def value() -> int:
            '''
            return 1;
            '''
    """.replace("'''", '"""'))
    write(tmp_path / "outer.py", """
        import importlib, pathlib, re
        import vemo
        import other

        @vemo.func()
        def around(callback) -> int:
            '''
            int before = 10;
            int inner = (int)callback();
            return before + inner;
            '''

        def builds_mapped():
            return len(set(re.findall(r"\\.so\\.\\d+\\.\\d+\\.load", open("/proc/self/maps").read())))

        def change_and_call():
            src = pathlib.Path(other.__file__)
            src.write_text(src.read_text().replace("return 1;", "return 2;"))
            importlib.reload(other)  # the library that runs around() is rebuilt here
            result = other.value()
            print("mapped during the callback", builds_mapped())
            return result

        print("first", other.value())
        print("around", around(change_and_call))
        src = pathlib.Path(other.__file__)
        src.write_text(src.read_text().replace("return 2;", "return 3;"))
        importlib.reload(other)
        print("after", other.value(), around(lambda: 5), "mapped", builds_mapped())
    """.replace("'''", '"""'))
    lines = [l for l in run(tmp_path / "outer.py", tmp_path).stdout.splitlines()
             if not l.startswith("Tavlo")]
    assert lines == ["first 1", "mapped during the callback 2", "around 12", "after 3 15 mapped 1"]


def test_init_loads_a_library_file_named_without_libpath(tmp_path):
    # vemo.Init(libname="k") loads <folder>/k.so: an absent libpath is no folder named None.
    source = """
        import vemo
        cpp = vemo.func()
        INIT

        @cpp
        def answer() -> int:
            '''
            return 41 + 1;
            '''

        print("answer", answer())
    """.replace("'''", '"""')
    first, second = tmp_path / "first", tmp_path / "second"
    write(first / "shared.py", source.replace("INIT", ""))
    built = run(first / "shared.py", first)
    assert REBUILD in built.stdout and "answer 42" in built.stdout
    second.mkdir()
    (second / "k.so").write_bytes((first / "_jit_" / "bin" / "first.so").read_bytes())
    write(second / "shared.py", source.replace("INIT", 'vemo.Init(libname="k")'))
    loaded = run(second / "shared.py", second)
    assert loaded.stdout.splitlines() == ["answer 42"]  # the library came from k.so: no build
    assert not (second / "None").exists()


def test_a_module_decorating_a_reloaded_modules_function_reads_its_edited_text(tmp_path):
    # A module reads its own file once while its code decorates; a function that another module
    # made (here after an edit of the same length and a reload) is read from its file again.
    write(tmp_path / "plain.py", '''
        def f(a: int) -> int:
            """
            return a + 1;
            """
    ''')
    write(tmp_path / "main.py", '''
        import importlib, pathlib, sys
        sys.dont_write_bytecode = True
        import vemo
        import plain

        print("first", vemo.func()(plain.f)(1))
        src = pathlib.Path(plain.__file__)
        src.write_text(src.read_text().replace("a + 1", "a + 2"))
        importlib.reload(plain)
        print("second", vemo.func()(plain.f)(1))
    ''')
    lines = [l for l in run(tmp_path / "main.py", tmp_path).stdout.splitlines()
             if not l.startswith("Tavlo")]
    assert lines == ["first 2", "second 3"]
