# vemo's Python helpers (the package _vemo beside the module): their own logic, and how the module
# finds them.
import io
import os
import shlex
import sys

import numpy as np
import pytest
from numpy.lib.format import read_array_header_1_0

import vemo
from _vemo import func_header, npy, toolchain

VEMO_FOLDER = os.path.dirname(os.path.realpath(vemo.__file__))


@pytest.mark.parametrize("text, expected", [
    ("a.o: a.cpp b.h\n", ["a.cpp", "b.h"]),
    ("a.o: a.cpp \\\n  /inc/b.h \\\n  c.h\n", ["a.cpp", "/inc/b.h", "c.h"]),
    ("a.o: my\\ dir/a.cpp x\\y.h $$HOME/c.h \\#d.h\n",
     ["my dir/a.cpp", "x\\y.h", "$HOME/c.h", "#d.h"]),
    ("a.o: end\\\\\\ x.h two\\\\ three.h", ["end\\ x.h", "two\\", "three.h"]),
    ("/a:\\ b/x.o: a.cpp", ["a.cpp"]),
    ("a.o:\n", []),
])
def test_dependency_file(tmp_path, text, expected):
    dep = tmp_path / "a.d"
    dep.write_text(text)
    assert toolchain.dependencies(str(dep)) == expected


CONFIG = {"CC": "gcc -pthread", "CXX": "g++ -pthread", "CFLAGS": "-O2 -fwrapv",
          "LDSHARED": "gcc -pthread -shared", "CCSHARED": "-fPIC"}


@pytest.mark.parametrize("env, compile_cmd, link_cmd", [
    ({}, "gcc -pthread -O2 -fwrapv -fPIC", "g++ -pthread -shared"),
    ({"CC": "clang"}, "clang -O2 -fwrapv -fPIC", "g++ -shared"),  # the configured CC's words go
    ({"CC": "clang", "CXX": "clang++ -x"}, "clang -O2 -fwrapv -fPIC", "clang++ -shared"),
    ({"LDSHARED": "ld -shared", "LDFLAGS": "-L/l"}, "gcc -pthread -O2 -fwrapv -fPIC",
     "g++ -shared -L/l"),
    ({"CFLAGS": "-O3", "CPPFLAGS": "-DX"}, "gcc -pthread -O2 -fwrapv -O3 -DX -fPIC",
     "g++ -pthread -shared -O3 -DX"),
    ({"CFLAGS": "-DNAME='a b' -I\"my dir\""},
     "gcc -pthread -O2 -fwrapv '-DNAME=a b' '-Imy dir' -fPIC",
     "g++ -pthread -shared '-DNAME=a b' '-Imy dir'"),
])
def test_config_commands_follow_the_environment(monkeypatch, env, compile_cmd, link_cmd):
    monkeypatch.setattr(toolchain.sysconfig, "get_config_var", CONFIG.get)
    for name in ("CC", "CXX", "LDSHARED", "LDFLAGS", "CFLAGS", "CPPFLAGS"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert toolchain.config_commands() == (shlex.split(compile_cmd), shlex.split(link_cmd))


@pytest.mark.parametrize("gold, words, expected", [
    (True, ["g++", "-shared"], ["g++", "-shared", "-fuse-ld=gold"]),
    (False, ["g++", "-shared"], ["g++", "-shared"]),  # no gold: the default linker
    (True, ["g++", "-shared", "-fuse-ld=lld"], ["g++", "-shared", "-fuse-ld=lld"]),
])
def test_libraries_link_with_gold_unless_there_is_none_or_the_command_names_a_linker(
        monkeypatch, tmp_path, gold, words, expected):
    if gold:
        (tmp_path / "ld.gold").write_text("")
        (tmp_path / "ld.gold").chmod(0o755)
    monkeypatch.setenv("PATH", str(tmp_path))
    assert toolchain.with_fast_linker(words) == expected


@pytest.mark.parametrize("debug, expected", [(False, ["cc", "-O2"]),
                                             (True, ["cc", "-O2", "-g", "-DTAVLO_DEBUG"])])
def test_tune_drops_fwrapv_and_keeps_debug_information_for_debug_builds(debug, expected):
    assert toolchain.tune(["cc", "-g", "-O2", "-fwrapv", "-ggdb3"], debug) == expected


def test_write_if_changed_leaves_a_file_with_the_same_text_alone(tmp_path):
    path = str(tmp_path / "unit.cpp")
    toolchain.write_if_changed(path, "one")
    first = os.stat(path).st_ino
    toolchain.write_if_changed(path, "one")
    assert os.stat(path).st_ino == first
    toolchain.write_if_changed(path, "two")
    assert open(path).read() == "two" and os.stat(path).st_ino != first
    assert os.listdir(str(tmp_path)) == ["unit.cpp"]  # no temporary file left


def test_header_reader_gives_texts_and_the_byte_offset_of_the_body():
    source = ('    def f(self, a: "é", b: "std::vector<int>" = {1: [2]}, *, k=lambda x: x)'
              ' -> "double":  # note: body next\n        """body"""\n')
    name, returns, params, offset = func_header.read_header(source)
    assert (name, returns) == ("f", "double")
    assert params == [("a", "é", ""), ("b", "std::vector<int>", "{1: [2]}"),
                      ("k", "", "lambda x: x")]
    assert source.encode()[offset:] == b'\n        """body"""\n'


@pytest.mark.parametrize("header", [
    "def f():",
    "def f(a=(lambda: 1),  # a comment: with a colon\n      b={1: 2}\n      ) :",
    "def f(a: 'x:y' = '::') -> 'a::b'  :  # after: the colon",
    "@vemo.func(a={1: 2})\ndef f(a,  # type: int\n      b):",
    "async def f(*, a: int = 1) -> int:",
    "def f(a,\\\n      b):",
] + (["def f[T: int]():"] if sys.version_info >= (3, 12) else []))
def test_header_reader_finds_the_body_after_colons_in_defaults_strings_and_comments(header):
    body = '\n    """é"""\n'
    offset = func_header.read_header(header + body)[3]
    assert (header + body).encode()[offset:] == body.encode()


@pytest.mark.parametrize("source, expected", [
    ("def f(a, *rest) -> int:\n    '''x'''\n",
     "parameter '*rest' has no native form; name each parameter"),
    ("def f(a: int) -> int\n    '''x'''\n", None),  # not Python: left to the pattern
    ("x = 1\n", None),
])
def test_header_reader_refuses_or_gives_up(source, expected):
    assert func_header.read_header(source) == expected


@pytest.mark.parametrize("array", [
    np.arange(6, dtype="<i2").reshape(2, 3),
    np.asfortranarray(np.arange(6.0).reshape(2, 3)),
    np.arange(12.0).reshape(3, 4)[:, ::2],  # neither C- nor Fortran-contiguous: copied
    np.zeros((0, 3), dtype="S3"),
    np.array(7, dtype="M8[ns]"),
    np.zeros(2, dtype=[("x", "<f4"), ("y", "u1")]),
])
def test_npy_header_and_empty_round_trip_as_numpy_save(array):
    text, data, nbytes = npy.header(array)
    image = text + data.tobytes(order="A")
    saved = io.BytesIO()
    np.save(saved, array)
    assert image == saved.getvalue()
    back, size = npy.empty(text, nbytes)
    assert (back.shape, back.dtype, size) == (array.shape, array.dtype, nbytes)
    assert back.flags.f_contiguous == data.flags.f_contiguous
    assert back.flags.c_contiguous == data.flags.c_contiguous


def npy_image_header(text):
    """A version 1.0 .npy header of the dictionary text, padded as numpy pads it."""
    text += " " * (63 - (10 + len(text)) % 64) + "\n"
    return b"\x93NUMPY\x01\x00" + len(text).to_bytes(2, "little") + text.encode("latin1")


@pytest.mark.parametrize("shape", ["(2, 3)", "(4,)", "()", "( 2 , 3 , )", "(4)", "(04,)", "(-1,)"])
@pytest.mark.parametrize("descr", ["<f8", "|b1", "<M8[us]", ">u2"])
def test_npy_headers_are_read_as_numpy_reads_them(descr, shape):
    header = npy_image_header(
        "{'descr': '%s', 'fortran_order': True, 'shape': %s, }" % (descr, shape))
    try:
        expected = read_array_header_1_0(io.BytesIO(header[8:]))
    except ValueError:
        expected = ValueError
    try:
        got = npy._parse_header(header)
    except ValueError:
        got = ValueError
    assert got == expected


def test_npy_empty_refuses_headers_claiming_more_than_the_image_holds():
    text, _, nbytes = npy.header(np.zeros(4))
    with pytest.raises(ValueError, match="shorter than its header"):
        npy.empty(text, nbytes - 1)


def test_npy_header_refuses_arrays_of_python_objects():
    with pytest.raises(TypeError, match="holds Python objects"):
        npy.header(np.array([None, 1], dtype=object))


def test_a_failed_build_has_a_traceback_of_real_files(script):
    proc = script('''
        import traceback, vemo

        @vemo.func()
        def bad() -> int:
            """
            return undefined_name;
            """

        try:
            bad()
        except Exception as e:
            print(type(e).__name__)
            for frame in traceback.extract_tb(e.__traceback__):
                print(frame.filename)
    ''')
    lines = [line for line in proc.stdout.splitlines() if not line.startswith("Tavlo")]
    assert lines[0] == "CompileError"
    frames = lines[1:]
    assert frames and all(os.path.isfile(f) for f in frames), frames  # no "<string>"


def test_helpers_come_from_beside_the_module_whatever_sys_path_holds(script, tmp_path):
    (tmp_path / "_vemo").mkdir()
    (tmp_path / "_vemo" / "__init__.py").write_text("raise RuntimeError('a package of its own')\n")
    proc = script('''
        import os, sys, numpy, vemo
        print(vemo.Unpack(vemo.Pack(numpy.arange(3))).tolist())
        print(os.path.realpath(sys.modules["_vemo"].__file__))
    ''')
    assert proc.stdout.splitlines() == ["[0, 1, 2]",
                                        os.path.join(VEMO_FOLDER, "_vemo", "__init__.py")]


def test_another_imported_package_of_the_helpers_name_is_an_error(script, tmp_path):
    (tmp_path / "_vemo").mkdir()
    (tmp_path / "_vemo" / "__init__.py").write_text("")
    proc = script('''
        import numpy, _vemo, vemo
        try:
            vemo.Pack(numpy.arange(3))
        except ImportError as e:
            print(e)
    ''')
    assert "another package named _vemo" in proc.stdout
