# vemo.generate, vemo.generate_uid and vemo.register, and the round trip of shipping generated code.
import os
import re
import subprocess
import textwrap

import pytest

import vemo

from conftest import run, write

REBUILD = "Tavlo is Rebuilding"
HEADERS = os.path.join(os.path.dirname(os.path.abspath(vemo.__file__)), "tavlo")

CALC = '''
    import vemo

    @vemo.func(lang="cpp")
    def add(a: int, b: int) -> int:
        """
        return a + b;
        """

    @vemo.func(lang="cs")
    def twice(a: int) -> int:
        """
        return 2*a;
        """

    @vemo.func(lang="java")
    def thrice(a: int) -> int:
        """
        return 3*a;
        """
'''

PLAIN = '''
    open("imported_here.txt", "w").close()  # a relative path: the imported file runs in its folder
'''


def nothing_built_in(folder):
    """Whether the library's own _jit_ holds no generated or built file (the cache of header
    readings that decorating leaves there, and the folder's .gitignore, do not count)."""
    jit = folder / "_jit_"
    return not jit.exists() or {p.name for p in jit.iterdir()} <= {"headers", ".gitignore"}


def last_line(proc):
    return proc.stdout.strip().splitlines()[-1]


# Runs `call` from proj/main.py with the working directory elsewhere; prints the result, and whether
# the working directory and sys.path came back as they were.
MAIN = '''
    import os, sys, vemo
    cwd, path = os.getcwd(), list(sys.path)
    result = {call}
    print(os.getcwd() == cwd, sys.path == path, "calc" in sys.modules)
    print(repr(result))
'''


def generate_from(tmp_path, call):
    proj, elsewhere = tmp_path / "proj", tmp_path / "elsewhere"
    write(proj / "calc.py", CALC)
    write(proj / "plain.py", PLAIN)
    write(proj / "main.py", MAIN.format(call=call))
    elsewhere.mkdir()
    proc = run(proj / "main.py", elsewhere)
    assert list(elsewhere.iterdir()) == []
    assert proc.stdout.strip().splitlines()[-2] == "True True True"
    return proj, eval(last_line(proc))


@pytest.mark.parametrize("srcs", ['"calc.py;plain.py"', '["calc.py", "plain.py"]', '"*.py>main.py"'])
def test_generate_writes_the_library_into_out(tmp_path, srcs):
    proj, files = generate_from(tmp_path, f'vemo.generate({srcs}, out="gen")')
    jit = proj / "gen" / "_jit_"
    assert sorted(files) == sorted(str(p) for p in [
        jit / "src" / "calc.cpp", jit / "src" / "calc.stub.cpp", jit / "src" / "plain.stub.cpp",
        jit / "src" / "proj.init.cpp", jit / "calc.cs", jit / "calc.stub.cs"])
    assert all(os.path.isfile(f) for f in files)
    assert (proj / "imported_here.txt").exists()
    assert "return 2*a;" in (jit / "calc.cs").read_text()
    assert "add_stub" in (jit / "src" / "calc.stub.cpp").read_text()
    assert not (jit / "obj").exists() and not list(jit.glob("bin/*"))  # nothing was built
    assert nothing_built_in(proj)


@pytest.mark.parametrize("call", ['vemo.generate("calc.py")', 'vemo.generate("calc.py", out=None)'])
def test_generate_without_out_writes_into_the_library_folder(tmp_path, call):
    proj, files = generate_from(tmp_path, call)
    assert str(proj / "_jit_" / "src" / "calc.stub.cpp") in files
    assert sorted(p.name for p in proj.iterdir() if p.name != "__pycache__") == [
        "_jit_", "calc.py", "main.py", "plain.py"]


def test_generate_nothing_and_uid(script):
    proc = script('''
        import os, sys, vemo
        cwd, srcs = os.getcwd(), []
        before = sys.getrefcount(srcs)
        result = vemo.generate(srcs)
        count = sys.getrefcount(result)
        print(result, os.getcwd() == cwd, sys.getrefcount(srcs) == before, count)
        a, b = vemo.generate_uid(), vemo.generate_uid()
        print(a, b)
        print(vemo.generate.__doc__, vemo.generate_uid.__doc__, vemo.register.__doc__, sep="|")
    ''')
    lines = proc.stdout.splitlines()
    assert lines[0] == "[] True True 2"  # the argument is borrowed, the result a new list
    a, b = lines[1].split()
    for uid in (a, b):
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", uid)
    assert a != b
    assert lines[2] == ("Syntax:vemo.generate(*args,**kwargs)|Syntax:vemo.generate_uid(*args,**kwargs)|"
                        "Syntax vemo.register(*args,**kwargs)")


def test_generate_and_register_errors(tmp_path):
    write(tmp_path / "broken.py", "import vemo\n1 / 0\n")
    write(tmp_path / "os.py", "import vemo\n")  # its module name is taken
    write(tmp_path / "bad.so", "not a library\n")
    write(tmp_path / "main.py", '''
        import os, sys, vemo
        cwd, path = os.getcwd(), list(sys.path)
        calls = [
            lambda: vemo.generate("nothing*.py", out="gen"),
            lambda: vemo.generate(["broken.py"]),
            lambda: vemo.generate("os.py"),
            lambda: vemo.generate("broken.py", output="gen"),
            lambda: vemo.generate(42),
            lambda: vemo.register(),
            lambda: vemo.register("missing.so"),
            lambda: vemo.register("bad.so"),
            lambda: vemo.register(3),
        ]
        for call in calls:
            try:
                call()
                print("no error")
            except BaseException as e:
                print(type(e).__name__, e, os.getcwd() == cwd, sys.path == path)
    ''')
    proc = run(tmp_path / "main.py", tmp_path / "..")
    lines = proc.stdout.splitlines()
    expected = [
        ("FileNotFoundError", ["nothing*.py", "matches no file"]),
        ("ZeroDivisionError", ["division by zero"]),
        ("ImportError", ["vemo.generate", "'os'", "another file"]),
        ("TypeError", ["vemo.generate", "'output'"]),
        ("TypeError", ["vemo.generate", "srcs", "int"]),
        ("TypeError", ["vemo.register", "path"]),
        ("FileNotFoundError", ["vemo.register", str(tmp_path / "missing.so")]),
        ("OSError", ["vemo.register", str(tmp_path / "bad.so"), "file too short"]),
        ("TypeError", ["vemo.register", "path", "int"]),
    ]
    assert len(lines) == len(expected), proc.stdout
    for line, (error, words) in zip(lines, expected):
        assert line.startswith(error + " ") and line.endswith(" True True"), line
        for word in words:
            assert word in line, line
    assert not (tmp_path / "gen").exists()


def generated_cpp_files(proj, cwd):
    """The C++ sources that vemo.generate writes for proj/calc.py into proj/out."""
    write(proj / "gen.py", '''
        import vemo
        print("\\n".join(vemo.generate("calc.py", out="out")))
    ''')
    lines = run(proj / "gen.py", cwd).stdout.splitlines()
    files = [line for line in lines if "/out/" in line and line.endswith(".cpp")]
    assert files, lines
    return files


def build_shared(files, output):
    subprocess.run(["g++", "-shared", "-fPIC", "-I", HEADERS, *files, "-o", str(output)],
                   check=True, capture_output=True, text=True)


def test_generated_sources_build_into_a_library_that_register_loads(tmp_path):
    proj = tmp_path / "proj"
    write(proj / "calc.py", CALC)
    files = generated_cpp_files(proj, tmp_path)
    build_shared(files, proj / "libcalc.so")

    # Declared first, then registered; then registered first, then declared.
    for order in ("import calc\nhost, lib = vemo.register('libcalc.so')",
                  "host, lib = vemo.register('libcalc.so')\nimport calc"):
        write(proj / "use.py", f'''
            import vemo
            {textwrap.indent(order, "            ").strip()}
            again = vemo.register("libcalc.so")
            print(calc.add(2, 3), type(host) is int and host > 0, type(lib) is int, again == (host, lib))
            try:
                calc.twice(1)
            except NotImplementedError as e:
                print("NotImplementedError", e)
        ''')
        proc = run(proj / "use.py", tmp_path)
        assert REBUILD not in proc.stdout
        lines = proc.stdout.splitlines()
        assert lines[0] == "5 True True True"
        assert lines[1].startswith("NotImplementedError twice(): only C++ functions run natively")
        assert nothing_built_in(proj)


def test_register_replaces_the_loaded_build(tmp_path):
    proj = tmp_path / "proj"
    write(proj / "calc.py", CALC + '''
    print("built", add(2, 3))
    ''')
    assert "built 5" in run(proj / "calc.py", tmp_path).stdout  # a build of its own, loaded
    files = generated_cpp_files(proj, tmp_path)
    code = proj / "out" / "_jit_" / "src" / "calc.cpp"
    code.write_text(code.read_text().replace("return a + b;", "return a + b + 1000;"))
    build_shared(files, proj / "libpatched.so")
    write(proj / "bad.so", "not a library\n")
    write(proj / "noinit.cpp", "int unrelated() { return 1; }\n")
    build_shared([proj / "noinit.cpp"], proj / "noinit.so")
    # Registrations that fail: one throws, one reports a failure; neither stays loaded.
    write(proj / "initthrows.cpp", '#include <stdexcept>\n'
          'extern "C" int InitJitLib(void*, void*) { throw std::runtime_error("no registration"); }\n')
    build_shared([proj / "initthrows.cpp"], proj / "initthrows.so")
    write(proj / "initfails.cpp", 'extern "C" int InitJitLib(void*, void*) { return 3; }\n')
    build_shared([proj / "initfails.cpp"], proj / "initfails.so")
    write(proj / "use.py", '''
        import vemo
        import calc
        vemo.register("libpatched.so")
        print("registered", calc.add(2, 3))
        for name in ("bad.so", "noinit.so", "noinit.so", "initthrows.so", "initfails.so"):
            try:
                vemo.register(name)
            except OSError as e:
                print("still", calc.add(2, 3), "InitJitLib" in str(e), e)
    ''')
    proc = run(proj / "use.py", tmp_path)
    lines = proc.stdout.splitlines()
    assert lines[:2] == ["built 5", "registered 1005"]
    assert [line.split(" ", 3)[:3] for line in lines[2:]] == [
        ["still", "1005", "False"]] + [["still", "1005", "True"]] * 4
    assert lines[5].endswith("native code threw an exception: no registration"), lines[5]
    assert lines[6].endswith("failed (3)"), lines[6]


def test_a_build_writes_cs_files_and_cs_functions_do_not_run(tmp_path):
    write(tmp_path / "calc.py", CALC + '''
    print(add(1, 2))
    for f in (twice, thrice):
        try:
            f(2)
        except NotImplementedError as e:
            print("NotImplementedError", e)
    ''')
    proc = run(tmp_path / "calc.py", tmp_path)
    lines = proc.stdout.splitlines()[-3:]
    assert lines[0] == "3"
    assert lines[1].startswith("NotImplementedError twice(): only C++ functions run natively")
    assert lines[2].startswith("NotImplementedError thrice(): only C++ functions run natively")
    jit = tmp_path / "_jit_"
    assert "twice_stub" in (jit / "calc.stub.cs").read_text()
    assert (jit / "bin" / f"{tmp_path.name}.so").is_file()  # the C++ build was not disturbed
