# vemo.func at decoration: what Python sees, keyword handling, and the errors a user can make.
import subprocess
import sys
import textwrap

import pytest


def test_decorator_and_proxy_surface(script):
    proc = script("""
        import sys, vemo
        wrapper = vemo.func(lang="cpp")
        assert type(wrapper).__name__ == "builtin_function_or_method", type(wrapper)
        assert wrapper.__name__ == "JitWrapper" and wrapper.__doc__ == "JitWrapper"

        @wrapper
        def add(a: int, b: int) -> int:
            '''
            return a + b;
            '''

        assert add.__name__ == "add" and add.__wrapped__.__name__ == "add"
        JitFunc = type(add.__self__)
        assert JitFunc.__name__ == "JitFunc" and JitFunc.__doc__ == "JitFunc objects"

        # The type can be called with any arguments and subclassed; its objects are not callable.
        refs = sys.getrefcount(JitFunc)
        for _ in range(1000):
            obj = JitFunc(1, 2, key=3)
            del obj
        assert sys.getrefcount(JitFunc) == refs
        class Sub(JitFunc):
            pass
        sub = Sub()
        assert isinstance(sub, JitFunc) and not callable(sub)
        del sub

        # Without parentheses the decorator works as with them.
        @vemo.func
        def bare(x: int) -> int:
            '''
            return x;
            '''
        assert bare.__name__ == "bare"
        print("ok")
    """)
    assert proc.stdout.strip().endswith("ok")
    assert "Rebuilding" not in proc.stdout  # nothing is compiled before the first call


@pytest.mark.parametrize("source, error, words", [
    ("""
        @vemo.func()
        def f(a=(1, 2), *args) -> int:
            '''
            return 1;
            '''
     """, "ValueError", ["f", "header", "*args"]),
    ("""
        ns = {}
        exec("def made(x: int) -> int:\\n    return x\\n", ns)
        vemo.func()(ns["made"])
     """, "ValueError", ["made", "source"]),
    ("""
        vemo.func()(42)
     """, "TypeError", ["function", "int"]),
    ("""
        @vemo.func()
        def g(a: int, b: int = 2) -> int:
            '''
            return a + b;
            '''
        g(1, 2, 3)
     """, "TypeError", ["g()", "positional"]),
    ("""
        @vemo.func()
        def g(a: int, b: int = 2) -> int:
            '''
            return a + b;
            '''
        g(b=1)
     """, "TypeError", ["g()", "missing", "'a'"]),
    ("""
        @vemo.func()
        def g(a: int) -> int:
            '''
            return a;
            '''
        g(1, c=3)
     """, "TypeError", ["g()", "unexpected", "'c'"]),
    ("""
        @vemo.func()
        def g(a: int) -> int:
            '''
            return a;
            '''
        g(1, a=3)
     """, "TypeError", ["g()", "multiple values"]),
    ("""
        @vemo.func(lang="rust")
        def r() -> int:
            '''
            return 1;
            '''
        r()
     """, "NotImplementedError", ["r()", "lang"]),
], ids=["variadic-header", "no-source", "not-a-function", "too-many", "missing", "unknown-keyword",
        "twice", "unknown-language"])
def test_errors_name_the_function(script, source, error, words):
    proc = script("import vemo\n" + textwrap.dedent(source), check=False)
    assert proc.returncode != 0
    last = proc.stderr.strip().splitlines()[-1]
    assert last.startswith(error + ":"), proc.stderr
    for word in words:
        assert word in last, last
    assert "Rebuilding" not in proc.stdout  # nothing was built for an error found before the build


@pytest.mark.parametrize("code", [
    "import vemo; vemo.func()",
    "import vemo; vemo.Init(libname='k')",
])
def test_no_module_file_raises_runtime_error(code):
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode != 0
    assert "RuntimeError" in proc.stderr and "module file" in proc.stderr


def test_init_and_library_names(script, tmp_path):
    (tmp_path / "broken.so").write_text("not a shared library")
    proc = script("""
        import vemo

        def outcome(call):
            try:
                return "returned %r" % (call(),)
            except Exception as e:
                return "%s %s | %s" % (type(e).__name__, getattr(e, "filename", None), e)

        def inside():  # absent names read as absent, not as "None"
            return vemo.Init(libpath="/abs"), vemo.Init()
        print(inside())
        print(outcome(lambda: vemo.Init(libname="k")))
        print(outcome(lambda: vemo.Init(libname="broken")))
        for name in ["../x", "a/b", "a\\\\b", ".."]:
            print(outcome(lambda: vemo.Init(libname=name)))
            print(outcome(lambda: vemo.func(libname=name)))
    """)
    lines = proc.stdout.splitlines()
    assert lines[0] == "(0, 0)"
    assert lines[1].startswith(f"FileNotFoundError {tmp_path}/k.so | ")
    assert lines[2].startswith(f"OSError None | vemo.Init: cannot load the library file "
                               f"{tmp_path}/broken.so: ")
    for line, caller in zip(lines[3:], ["vemo.Init", "vemo.func"] * 4):
        assert line.startswith(f"ValueError None | {caller}: libname must be a plain file"), line
    assert len(lines) == 11
    assert not (tmp_path / "None").exists()


def test_texts_that_utf8_cannot_encode_raise_unicode_encode_error(script):
    proc = script('''
        import vemo

        def outcome(call):
            try:
                call()
                return "no error"
            except Exception as e:
                return type(e).__name__

        bad = "\\udc80"

        def annotated():
            class C:
                pass
            C.__annotations__ = {"x": bad}
            return vemo.object()(C)

        cases = [
            lambda: vemo.func(libname=bad),
            lambda: vemo.func(lang=bad),
            lambda: vemo.func(classname=bad),
            lambda: vemo.func(include=bad),
            lambda: vemo.func(include_dir=["ok", bad]),
            lambda: vemo.func(**{bad: 1}),
            lambda: vemo.object(libname=bad),
            lambda: vemo.object(include=[bad]),
            lambda: vemo.Init(libname=bad),
            lambda: vemo.Init(libpath=bad, libname="k"),
            annotated,
        ]
        for case in cases:
            print(outcome(case))
        print(outcome(lambda: vemo.func(libname="fine")))  # the next call works
    ''')
    assert proc.stdout.splitlines() == ["UnicodeEncodeError"] * 11 + ["no error"]
