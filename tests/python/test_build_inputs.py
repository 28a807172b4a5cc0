# What a build reads and what it tells: every file the compiler read decides a rebuild, headers of
# any shape and spelling compile, one broken module leaves its folder's others running, and build
# messages and errors reach Python.
import os

import pytest

from conftest import run, write

REBUILD = "Tavlo is Rebuilding"


def later(path):
    """Gives path a later time, as an edit within the same clock tick might not."""
    stamp = os.stat(path).st_mtime_ns + 2_000_000_000
    os.utime(path, ns=(stamp, stamp))


# Each case: the files of a folder, the decorator's keywords, the expression the function returns,
# and the edit (file, old text, new text) after which the next process must run the new code.
EDITS = {
    "header in include_dir": (
        {"inc/inner.h": "inline double inner() { return 6.0; }\n"},
        'include="inner.h", include_dir=["inc"]', "inner()", ("inc/inner.h", "6.0", "60.0")),
    "header included by a header": (
        {"inc/k.h": '#include "inner.h"\ninline double k() { return inner(); }\n',
         "inc/inner.h": "inline double inner() { return 6.0; }\n"},
        'include="k.h", include_dir=["inc"]', "k()", ("inc/inner.h", "6.0", "60.0")),
    "implementation file": (
        {"impl/f.cpp": "double value() { return 6.0; }\n"},
        'impl=["impl"]', None, ("impl/f.cpp", "6.0", "60.0")),
}


@pytest.mark.parametrize("case", EDITS, ids=list(EDITS))
def test_an_edit_of_any_file_the_compiler_read_rebuilds_once(tmp_path, case):
    files, keywords, expression, (edited, old, new) = EDITS[case]
    for name, text in files.items():
        write(tmp_path / name, text)
    body = f'"""\n        return {expression};\n        """' if expression else '"""\n        """'
    write(tmp_path / "main.py", f'''
        import vemo

        @vemo.func({keywords})
        def value() -> "double":
            {body}

        print("value", value())
    ''')
    first = run(tmp_path / "main.py").stdout
    assert first.count(REBUILD) == 1 and "value 6.0" in first
    assert run(tmp_path / "main.py").stdout == "value 6.0\n"  # nothing changed: nothing compiled

    path = tmp_path / edited
    path.write_text(path.read_text().replace(old, new))
    later(path)
    edited_run = run(tmp_path / "main.py").stdout
    assert edited_run.count(REBUILD) == 1 and "value 60.0" in edited_run
    assert run(tmp_path / "main.py").stdout == "value 60.0\n"


@pytest.mark.parametrize("include", ['"k.h"', """'"k.h"'"""])  # as written after #include, or bare
def test_headers_without_guards_and_every_include_spelling_compile(tmp_path, include):
    write(tmp_path / "k.h", "inline int k() { return 7; }\n")  # no include guard
    write(tmp_path / "main.py", f'''
        import vemo

        @vemo.func(include=["<numeric>", "vector", {include}])
        def total(n: "int") -> "int":
            """
            std::vector<int> v(n, k());
            return std::accumulate(v.begin(), v.end(), 0);
            """

        print("total", total(3))
    ''')
    assert "total 21" in run(tmp_path / "main.py").stdout


BROKEN = '''
    import vemo

    @vemo.func()
    def broken(x: "int") -> "int":
        """
        return x + missing_name;
        """

    @vemo.object(include="holder.h")
    class Holder:
        value: "int"
'''


def test_a_module_that_does_not_compile_leaves_the_others_running(tmp_path):
    write(tmp_path / "good.py", '''
        import vemo

        @vemo.func()
        def twice(x: "int") -> "int":
            """
            return 2 * x;
            """
    ''')
    write(tmp_path / "bad.py", BROKEN)
    write(tmp_path / "holder.h", "struct Holder {\n    int v = 5;\n    int getvalue() { return v; }\n"
                                 "    void setvalue(int x) { v = x; }\n};\n")
    write(tmp_path / "main.py", '''
        import contextlib, io
        import vemo, good, bad

        print("twice", good.twice(21))
        for attempt in range(2):
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                try:
                    bad.broken(1)
                except vemo.CompileError as e:
                    print("bad.py:7" in str(e), "missing_name" in str(e))
            print("attempt", attempt, out.getvalue().count("Tavlo is Rebuilding"),
                  out.getvalue().splitlines()[-1])
        try:
            bad.Holder()
        except vemo.CompileError as e:
            print("class too", "missing_name" in str(e))
        print("twice", good.twice(4))
    ''')
    lines = run(tmp_path / "main.py").stdout.splitlines()
    assert lines[0] == "Tavlo is Rebuilding good bad " or lines[0] == "Tavlo is Rebuilding bad good "
    assert "twice 42" in lines
    # Each call of the broken function raises its diagnostics at its Python line; the second
    # without compiling again.
    assert "attempt 0 0 True True" in lines and "attempt 1 0 True True" in lines
    assert lines[-2:] == ["class too True", "twice 8"]

    write(tmp_path / "bad.py", BROKEN.replace("missing_name", "1"))  # fixed: rebuilt once
    write(tmp_path / "main.py", 'import good, bad\nprint(bad.broken(1), good.twice(1), bad.Holder().value)\n')
    fixed = run(tmp_path / "main.py").stdout
    assert fixed.count(REBUILD) == 1 and fixed.endswith("2 2 5\n")
    assert run(tmp_path / "main.py").stdout == "2 2 5\n"


def test_build_messages_go_through_sys_stdout_and_the_folder_keeps_out_of_git(tmp_path):
    write(tmp_path / "main.py", '''
        import contextlib, io, vemo

        @vemo.func()
        def one() -> "int":
            """
            return 1;
            """

        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            one()
        print(repr(out.getvalue()))
    ''')
    proc = run(tmp_path / "main.py")
    assert proc.stdout.startswith("'Tavlo is Rebuilding main \\nTavlo finished Building")
    assert proc.stdout.count(REBUILD) == 1  # nothing reached the process's own output
    assert (tmp_path / "_jit_" / ".gitignore").read_text() == "*\n"


def test_build_errors_are_vemos_own_and_name_the_python_line(tmp_path):
    # The script, not this process, imports the compiler objects' errors: importing them here
    # would put setuptools' own copies of standard modules in front of the suite's.
    write(tmp_path / "main.py", '''
        import vemo

        @vemo.func()
        def forgot(x: "int") -> "int":
            """
            if (x > 0) x++;
            """

        try:
            forgot(1)
        except vemo.CompileError as e:
            text = str(e)
            print("caught", "main.py:8" in text, type(e).__module__)
            print("diagnostic first", text.index("main.py:8") < text.index("failed with exit code"))
        try:
            import distutils.errors as found
        except ImportError:
            import setuptools._distutils.errors as found
        print("bases", issubclass(vemo.CompileError, found.CompileError),
              issubclass(vemo.LinkError, found.LinkError))
        try:
            vemo.NoSuchThing
        except AttributeError:
            print("no other attributes")
    ''')
    out = run(tmp_path / "main.py").stdout
    assert "caught True vemo" in out and "diagnostic first True" in out, out
    assert "bases True True" in out and "no other attributes" in out


def test_a_missing_impl_path_is_named_at_decoration(tmp_path):
    write(tmp_path / "main.py", '''
        import vemo

        try:
            @vemo.func(impl=["missing/f.cpp"])
            def value() -> "double":
                """
                """
        except FileNotFoundError as e:
            print("refused", e.filename)
    ''')
    out = run(tmp_path / "main.py").stdout
    assert "refused " + str(tmp_path / "missing" / "f.cpp") in out, out
    assert not (tmp_path / "_jit_" / "obj").exists()
