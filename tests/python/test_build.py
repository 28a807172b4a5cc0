# vemo.expand and vemo.build on real files, from a script whose folder is not the working directory.
import json
import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

# The script's folder: three sources at the top, a tree below src/, and files that must never match.
TREE = {
    "a.cpp": "", "b.cpp": "", "main.cpp": "",
    "src/x.cpp": "", "src/notes.txt": "", "src/sub/y.cpp": "", "src/sub/deep/z.cpp": "",
}

# (pattern entries, expected paths relative to the script's folder, in order)
EXPAND_CASES = [
    (["*.cpp>main.cpp"], ["a.cpp", "b.cpp"]),
    (["*.cpp>[a.cpp,b.cpp]"], ["main.cpp"]),
    (["*.cpp", ">main.cpp"], ["a.cpp", "b.cpp"]),
    (["*.cpp>[a.cpp,b.cpp,main.cpp]"], []),             # everything matched is excluded
    (["*.cpp>  [a.cpp]  "], ["b.cpp", "main.cpp"]),     # the exclude text is trimmed
    (["*.cpp>[a.cpp, b.cpp]"], ["b.cpp", "main.cpp"]),  # ... but not the pieces of a bracket list
    (["*.cpp>[]", "main.cpp"], ["a.cpp", "b.cpp", "main.cpp", "main.cpp"]),
    ([">a.cpp", "b.cpp"], ["b.cpp"]),                   # nothing earlier to remove from
    (["*.cpp>nothing.c"], ["a.cpp", "b.cpp", "main.cpp"]),
    (["*.cpp", "*.cpp"], ["a.cpp", "b.cpp", "main.cpp"] * 2),
    (["src/**/*.cpp"], ["src/sub/deep/z.cpp", "src/sub/y.cpp", "src/x.cpp"]),
    (["src/**/*.cpp>src/sub/**/*.cpp"], ["src/x.cpp"]),
    (["src/**/*.cpp", ">[src/x.cpp,src/sub/y.cpp]"], ["src/sub/deep/z.cpp"]),
    (["src/**"], ["src/notes.txt", "src/sub", "src/sub/deep", "src/sub/deep/z.cpp",
                  "src/sub/y.cpp", "src/x.cpp"]),
    (["./a.cpp", "src/sub/../x.cpp"], ["a.cpp", "src/x.cpp"]),
    ([], []),
    (("main.cpp",), ["main.cpp"]),
]

# Defines outcome(call) in a script: what call returned, or the exception it raised, as text.
OUTCOME = """
def outcome(call):
    try:
        return "returned %r" % (call(),)
    except Exception as e:
        return type(e).__name__ + ": " + str(e)
"""

HIDE_GLOB2 = "import sys; sys.modules['glob2'] = None  # glob2 cannot be imported\n"


def make_tree(folder, files):
    for name, text in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


@pytest.fixture
def elsewhere(tmp_path_factory):
    """A working directory away from the script's folder, holding a source of its own."""
    folder = tmp_path_factory.mktemp("elsewhere")
    (folder / "stray.cpp").write_text("")
    return folder


@pytest.mark.parametrize("matcher", ["glob2", "glob"])
def test_expand_patterns(script, tmp_path, elsewhere, matcher):
    make_tree(tmp_path, TREE)
    folder = str(tmp_path)
    absolute = [folder + "/*.cpp>" + folder + "/main.cpp", folder + "/src/../a.cpp"]
    patterns = [case[0] for case in EXPAND_CASES]
    proc = script(f"""
        {HIDE_GLOB2 if matcher == "glob" else ""}
        import json, os, pathlib, sys
        import vemo
        results = [vemo.expand(p) for p in {patterns!r}]
        print(json.dumps({{
            "results": results,
            "absolute": vemo.expand({absolute!r}),
            "pathlike": vemo.expand([pathlib.Path("a.cpp")]),
            "none": vemo.expand() is None,
            "glob2": sys.modules.get("glob2") is not None,
            "cwd": os.getcwd(),
        }}))
    """, cwd=elsewhere)
    out = json.loads(proc.stdout)
    for (patterns, expected), got in zip(EXPAND_CASES, out["results"]):
        assert got == [os.path.join(folder, p) for p in expected], patterns
    # Absolute patterns give absolute paths, left as the matcher gives them.
    assert out["absolute"] == [folder + "/a.cpp", folder + "/b.cpp", folder + "/src/../a.cpp"]
    assert out["pathlike"] == [folder + "/a.cpp"]
    assert out["none"] is True
    assert out["glob2"] is (matcher == "glob2")
    assert out["cwd"] == str(elsewhere)


def test_sources_that_match_nothing_raise_before_any_compile(script, tmp_path, elsewhere):
    make_tree(tmp_path, TREE)
    proc = script(OUTCOME + textwrap.dedent("""
        import vemo

        print(outcome(lambda: vemo.expand(["a.cpp", "missing.cpp"])))
        print(outcome(lambda: vemo.expand(["*.cpp > [a.cpp]"])))  # the pattern keeps its blank
        print(outcome(lambda: vemo.build("a.cpp", srcs=["none*.c"], target_name="app")))
        print(outcome(lambda: vemo.build(srcs=["a.cpp", "gone/b.cpp"], target_name="app")))
    """), cwd=elsewhere)
    folder = str(tmp_path)
    assert proc.stdout.splitlines() == [
        f"FileNotFoundError: vemo: no such source file: '{folder}/missing.cpp'",
        f"FileNotFoundError: vemo: the source pattern '*.cpp ' matches no file in {folder}/",
        f"FileNotFoundError: vemo: the source pattern 'none*.c' matches no file in {folder}/",
        f"FileNotFoundError: vemo: no such source file: '{folder}/gone/b.cpp'",
    ]
    assert not any(p.suffix == ".o" for p in tmp_path.rglob("*"))  # nothing was compiled


def test_expand_errors_propagate_and_restore_the_working_dir(script, tmp_path, elsewhere):
    make_tree(tmp_path, TREE)
    proc = script(OUTCOME + textwrap.dedent("""
        import os, shutil, sys, types
        import vemo

        seen = []
        def failing_glob(pattern):
            seen.append(os.getcwd())
            raise PermissionError("cannot list " + pattern)
        sys.modules["glob2"] = types.SimpleNamespace(glob=failing_glob)
        print(outcome(lambda: vemo.expand(["*.cpp"])))
        print(outcome(lambda: vemo.build(srcs=["*.cpp"], target_name="app")))
        print(seen == [os.path.dirname(os.path.abspath(__file__))] * 2, os.getcwd())

        sys.modules["glob2"] = types.SimpleNamespace(glob=lambda pattern: 42)
        print(outcome(lambda: vemo.expand(["*.cpp"])))
        del sys.modules["glob2"]

        print(outcome(lambda: vemo.expand("*.cpp")))
        print(outcome(lambda: vemo.build(srcs=["a.cpp"])))

        class BadPath:
            def __fspath__(self):
                raise ValueError("no path here")
        bad = BadPath()
        before = sys.getrefcount(bad)
        print(outcome(lambda: vemo.expand([bad])), sys.getrefcount(bad) == before)

        shutil.rmtree(os.path.dirname(os.path.abspath(__file__)))   # the script's folder is gone
        print(outcome(lambda: vemo.expand(["*.cpp"])))
        print(outcome(lambda: vemo.build(srcs=["*.cpp"], target_name="app")))
        print(os.getcwd())
    """), cwd=elsewhere)
    lines = proc.stdout.splitlines()
    assert lines[0] == "PermissionError: cannot list *.cpp"
    assert lines[1] == "PermissionError: cannot list *.cpp"
    assert lines[2] == f"True {elsewhere}"
    assert lines[3].startswith("TypeError: vemo: the pattern matcher returned no sequence")
    assert lines[4] == ("TypeError: vemo.expand: expected a list or tuple of source patterns, "
                        "got str")
    assert lines[5].startswith("TypeError: vemo.build: expected the keyword target_name")
    assert lines[6] == "ValueError: no path here True"
    assert lines[7].startswith("FileNotFoundError:") and str(tmp_path) in lines[7]
    assert lines[8].startswith("FileNotFoundError:") and str(tmp_path) in lines[8]
    assert lines[9] == str(elsewhere)


@pytest.mark.parametrize("call", ["vemo.expand(['*.cpp'])",
                                  "vemo.build(srcs=['a.c'], target_name='x')"])
def test_callers_without_file_get_runtime_error(script, call):
    # python -c, and code run by exec in a namespace without __file__.
    proc = subprocess.run([sys.executable, "-c", f"import vemo; {call}"],
                          capture_output=True, text=True)
    assert proc.returncode == 1 and "RuntimeError" in proc.stderr and "__file__" in proc.stderr
    out = script(f"""
        try:
            exec("import vemo; {call}", {{}})
        except RuntimeError as e:
            print("RuntimeError", "__file__" in str(e))
    """).stdout
    assert out.strip() == "RuntimeError True"


def test_expand_reference_counts(script, tmp_path):
    make_tree(tmp_path, TREE)
    proc = script("""
        import sys
        import vemo
        pats = ["*.cpp>main.cpp", "src/**/*.cpp"]
        counts = lambda: (sys.getrefcount(pats), [sys.getrefcount(p) for p in pats])
        before = counts()
        for _ in range(20):
            result = vemo.expand(pats)
        print(counts() == before, sys.getrefcount(result), {sys.getrefcount(p) for p in result})
    """)
    # The list and every path in it are referenced by their holder alone (plus the loop variable
    # and getrefcount's argument).
    assert proc.stdout.split() == ["True", "2", "{3}"]


# ---- vemo.build ---------------------------------------------------------------------------------

LIB_SOURCES = {
    "src/add.c": "int add(int a, int b) { return a + b; }\n",
    "src/ops/mul.c": "int mul(int a, int b) { return a * b; }\n",
}

MATH_MAIN = r"""
#include <math.h>
#include <stdio.h>
#include "config.h"
#ifndef FOO
#define FOO 1
#endif
int main(int argc, char** argv) {
    double x = argc * 8.0;              /* not a constant: cbrt comes from libm at run time */
    printf("FOO=%d %s cbrt=%.1f\n", FOO, GREETING, cbrt(x));
    return 0;
}
"""


def test_build_shared_library_called_through_ctypes(script, tmp_path, elsewhere):
    make_tree(tmp_path, LIB_SOURCES)
    proc = script("""
        import ctypes, os
        import vemo
        print(vemo.build(srcs=["src/**/*.c"], target_type="shared", target_name="calc"))
        lib = ctypes.CDLL(os.path.join(os.path.dirname(os.path.abspath(__file__)), "libcalc.so"))
        print(lib.add(2, 3), lib.mul(4, 5), os.getcwd())
    """, cwd=elsewhere)
    assert proc.stdout.splitlines() == ["True", f"5 20 {elsewhere}"]


def test_build_shows_the_compilers_warnings(script, tmp_path, elsewhere):
    (tmp_path / "w.c").write_text("#warning from w.c\nint w(void) { return 1; }\n")
    proc = script("""
        import vemo
        print(vemo.build(srcs=["w.c"], target_type="shared", target_name="w"))
    """, cwd=elsewhere)
    lines = proc.stdout.splitlines()
    assert any("w.c:1:2: warning: #warning from w.c" in line for line in lines), proc.stdout
    assert lines[-1] == "True"


def test_build_static_library_and_executables(script, tmp_path, elsewhere):
    make_tree(tmp_path, dict(LIB_SOURCES, **{
        "app.c": '#include <stdio.h>\nint add(int, int); int mul(int, int);\n'
                 'int main(void) { printf("%d\\n", mul(add(1, 2), 7)); return 0; }\n',
        "main.c": MATH_MAIN,
        "inc/config.h": '#define GREETING "hello"\n',
        "pos_a.c": '#include <stdio.h>\nint b(void); int c(void);\n'
                   'int main(void) { printf("%d\\n", b() + c()); return 0; }\n',
        "pos_b.c": "int b(void) { return 40; }\n",
        "pos_c.c": "int c(void) { return 2; }\n",
        "pre.c": "int pre(void) { return 9; }\n",
        "use_pre.c": '#include <stdio.h>\nint pre(void);\n'
                     'int main(void) { printf("pre %d\\n", pre()); return 0; }\n',
    }))
    cc = sysconfig.get_config_var("CC").split()[0]
    subprocess.run([cc, "-c", "pre.c", "-o", "prebuilt.o"], cwd=tmp_path, check=True)
    proc = script("""
        import os, subprocess, sys
        import vemo
        here = os.path.dirname(os.path.abspath(__file__))
        run = lambda name: subprocess.run([os.path.join(here, name)], capture_output=True,
                                          text=True, check=True).stdout.strip()
        tracked = [os.getcwd()]

        # A static library, then an executable linked against it (no shared library exists).
        print(vemo.build(srcs=["src/**/*.c"], target_type="static", target_name="calcs"))
        print(os.path.exists(os.path.join(here, "libcalcs.a")))
        print(vemo.build(srcs=["app.c"], target_type="exe", target_name="app",
                         libraries=["calcs"], library_dirs=["."]), run("app"))

        # Compile keys reach only the compile step (a -Wl option there would break the link),
        # link keys only the link step (-DFOO=7 there would change the output) and -lm links.
        print(vemo.build(srcs=["main.c"], target_type="executable", target_name="prog",
                         include_dirs=["inc"], extra_postargs=["-DFOO=3"],
                         extra_preargs=["-Wl,--no-such-linker-option"],
                         link_extra_postargs=["-lm", "-DFOO=7"]), run("prog"))

        # Positional sources join "srcs"; the caller's list is left alone; None means absent.
        files = ["pos_b.c"]
        print(vemo.build("pos_a.c", ["pos_c.c"], srcs=files, target_name="pos",
                         target_type="dll", include_dirs=None, macros=None), run("pos"), files)

        # "objs" are linked after the compiled objects.
        print(vemo.build(srcs=["use_pre.c"], objs=["prebuilt.o"], target_name="usepre"),
              run("usepre"))
        tracked.append(os.getcwd())
        print(tracked[0] == tracked[1])
    """, cwd=elsewhere)
    assert proc.stdout.splitlines() == [
        "True", "True",
        "True 21",
        "True FOO=3 hello cbrt=2.0",
        "True 42 ['pos_b.c']",
        "True pre 9",
        "True",
    ]


def test_failing_steps_raise_and_restore_the_working_dir(script, tmp_path, elsewhere):
    make_tree(tmp_path, {
        "bad.c": "int main(void) { return 0 }\n",
        "main.c": MATH_MAIN,
        "inc/config.h": '#define GREETING "hi"\n',
        "lib.c": "int f(void) { return 1; }\n",
    })
    proc = script("""
        import os, sys
        import vemo
        here = os.path.dirname(os.path.abspath(__file__))

        def attempt(**kwargs):
            srcs = kwargs["srcs"]
            counts = [sys.getrefcount(srcs)] + [sys.getrefcount(v) for v in kwargs.values()]
            try:
                result = "returned %r" % vemo.build(**kwargs)
            except Exception as e:
                result = "%s %s" % (type(e).__name__, str(e).replace("\\n", " | "))
            after = [sys.getrefcount(srcs)] + [sys.getrefcount(v) for v in kwargs.values()]
            print(result)
            print(os.getcwd(), counts == after)

        attempt(srcs=["bad.c"], target_name="bad")
        attempt(srcs=["main.c"], include_dirs=["inc"], target_name="nolibm")
        attempt(srcs=["lib.c"], target_type="static", target_name="z", libraries=["m"])
        print(sorted(f for f in os.listdir(here) if f in ("bad", "nolibm", "libz.a")))
    """, cwd=elsewhere)
    lines = proc.stdout.splitlines()
    # A syntax error: the compiler's diagnostics in a CompileError, and no link.
    assert lines[0].startswith("CompileError") and "bad.c" in lines[0] and "error" in lines[0]
    # libm missing from the link: LinkError naming the undefined function.
    assert lines[2].startswith("LinkError") and "cbrt" in lines[2]
    # A link key the static library's link function does not take: its own TypeError.
    assert lines[4].startswith("TypeError") and "libraries" in lines[4]
    for i in (1, 3, 5):
        assert lines[i] == f"{elsewhere} True"
    assert lines[6] == "[]"


def test_build_reference_counts_on_success(script, tmp_path):
    make_tree(tmp_path, LIB_SOURCES)
    proc = script("""
        import sys
        import vemo
        kw = dict(srcs=["src/*.c"], target_type="shared", target_name="calc",
                  include_dirs=["."], link_extra_postargs=["-lm"], objs=[])
        assert vemo.build("src/ops/mul.c", **kw) is True   # the first build imports the tool chain
        before = {k: sys.getrefcount(v) for k, v in kw.items()}
        items = [sys.getrefcount(p) for p in kw["srcs"]]
        for _ in range(3):
            assert vemo.build("src/ops/mul.c", **kw) is True
        print({k: sys.getrefcount(v) for k, v in kw.items()} == before,
              [sys.getrefcount(p) for p in kw["srcs"]] == items)
    """)
    assert proc.stdout.strip() == "True True"


def test_doc_texts():
    import vemo
    assert vemo.expand.__doc__ == "Syntax:vemo.expand(srcs)"
    assert vemo.build.__doc__ == "Syntax:vemo.build(*args,**kwargs)"
