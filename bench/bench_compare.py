# vemo beside the tools users compare it with, measured in one run: calls, first build, rebuild,
# builds of large modules and of heavy standard headers, warm start and numeric bodies. Build rows
# compare with references measured in the same run: cffi's build, or the same compile and link
# commands run by hand. Needs pybind11, nanobind and cffi (installed by `make bench`).
import ctypes
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import timeit

import numpy

from _vemo.toolchain import config_commands, link_command
from nanobind_ref import build_nanobind

ROWS = []  # (what, vemo figure, reference name, reference figure, target ratio)

CALL_MODULE = '''
import vemo

@vemo.func()
def add(a: int, b: int) -> int:
    """
    return a + b;
    """

@vemo.func()
def zero() -> int:
    """
    return 1;
    """

@vemo.func()
def echo(s: str) -> str:
    """
    return s + "!";
    """

@vemo.func()
def fsum(arr, n: int) -> float:
    """
    const double* p = (const double*)arr.Data();
    double s = 0;
    for (int i = 0; i < n; i++) s += p[i];
    return s;
    """

@vemo.func()
def matmul(n: int) -> float:
    """
    MATMUL_BODY
    """
'''

MATMUL_BODY = """
    std::vector<double> a(n * n), b(n * n), c(n * n, 0.0);
    for (int i = 0; i < n * n; i++) { a[i] = (i % 7) * 0.5; b[i] = (i % 5) * 0.25; }
    for (int i = 0; i < n; i++)
        for (int k = 0; k < n; k++) {
            double aik = a[i * n + k];
            for (int j = 0; j < n; j++) c[i * n + j] += aik * b[k * n + j];
        }
    double s = 0;
    for (int i = 0; i < n * n; i++) s += c[i];
    return s;
"""

STANDALONE = """
#include <vector>
extern "C" double fsum(const double* p, int n) {
    double s = 0;
    for (int i = 0; i < n; i++) s += p[i];
    return s;
}
extern "C" double matmul(int n) {
MATMUL_BODY
}
"""

CAPI = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
static PyObject* add(PyObject* self, PyObject* args, PyObject* kw) {
    static char* names[] = {"a", "b", NULL};
    int a, b;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "ii", names, &a, &b)) return NULL;
    return PyLong_FromLong(a + b);
}
static PyObject* zero(PyObject* self, PyObject* args, PyObject* kw) {
    static char* names[] = {NULL};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "", names)) return NULL;
    return PyLong_FromLong(1);
}
// The least a call of add can cost: positions only, read where they are.
static PyObject* fastadd(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "fastadd() takes 2 arguments");
        return NULL;
    }
    long a = PyLong_AsLong(args[0]), b = PyLong_AsLong(args[1]);
    if ((a == -1 || b == -1) && PyErr_Occurred()) return NULL;
    return PyLong_FromLong(a + b);
}
static PyMethodDef methods[] = {
    {"add", (PyCFunction)(void (*)(void))add, METH_VARARGS | METH_KEYWORDS, NULL},
    {"fastadd", (PyCFunction)(void (*)(void))fastadd, METH_FASTCALL, NULL},
    {"zero", (PyCFunction)(void (*)(void))zero, METH_VARARGS | METH_KEYWORDS, NULL},
    {NULL, NULL, 0, NULL}};
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "capimod", NULL, -1, methods};
PyMODINIT_FUNC PyInit_capimod(void) { return PyModule_Create(&def); }
"""

PYBIND = r"""
#include <pybind11/pybind11.h>
#include <string>
namespace py = pybind11;
PYBIND11_MODULE(pbmod, m) {
    m.def("add", [](int a, int b) { return a + b; }, py::arg("a"), py::arg("b"));
    m.def("zero", []() { return 1; });
    m.def("echo", [](const std::string& s) { return s + "!"; }, py::arg("s"));
}
"""

NANOBIND = r"""
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <string>
namespace nb = nanobind;
NB_MODULE(nbmod, m) {
    m.def("add", [](int a, int b) { return a + b; }, nb::arg("a"), nb::arg("b"));
    m.def("zero", []() { return 1; });
    m.def("echo", [](const std::string& s) { return s + "!"; }, nb::arg("s"));
}
"""

FOLDER_MODULE = '''
import vemo
''' + "".join(f'''
@vemo.func()
def f{i}(a: int) -> int:
    """
    return a + {i};
    """
''' for i in range(3))


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(textwrap.dedent(text))
    return path


def ext_suffix():
    return sysconfig.get_config_var("EXT_SUFFIX")


def compile_extension(folder, name, source, flags):
    cxx = ["c++", "-O2", "-w", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"]] + flags
    src = write(folder, name + ".cpp", source)
    subprocess.run(cxx + [src, "-o", os.path.join(folder, name + ext_suffix())], check=True)


def call_pair_ns(mine, reference, rounds=25, number=100_000):
    """Nanoseconds per call of two callables (no arguments), best of many rounds that alternate
    between them so that both see the same load; the cost of calling an empty lambda is
    subtracted."""
    empty = lambda: None
    best = [float("inf")] * 3
    for _ in range(rounds):
        for i, func in enumerate((mine, reference, empty)):
            best[i] = min(best[i], timeit.timeit(func, number=number) / number)
    return (best[0] - best[2]) * 1e9, (best[1] - best[2]) * 1e9


def best_seconds(func, repeat):
    times = []
    for _ in range(repeat):
        times.append(func())
    return min(times)


def run_timed(folder, code, env=None):
    """Runs code in a fresh interpreter; it prints its own elapsed seconds as its last line."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=folder, check=True,
                          capture_output=True, text=True, env=env)
    return float(proc.stdout.split()[-1]), proc.stdout


def wall_seconds(folder, code, env=None):
    start = timeit.default_timer()
    subprocess.run([sys.executable, "-c", code], cwd=folder, check=True, env=env,
                   stdout=subprocess.DEVNULL)
    return timeit.default_timer() - start


def bench_calls(folder):
    compile_extension(folder, "capimod", CAPI, [])
    import pybind11
    compile_extension(folder, "pbmod", PYBIND, ["-std=c++17", "-I" + pybind11.get_include()])
    write(folder, "callmod.py", CALL_MODULE.replace("MATMUL_BODY", MATMUL_BODY))
    sys.path.insert(0, folder)
    import callmod
    import capimod
    import pbmod
    callmod.add(1, 2)  # builds the library
    calls = [("add(2, 3)", lambda: callmod.add(2, 3), "C-API floor", lambda: capimod.add(2, 3), 1.0),
             ("add(2, 3)", lambda: callmod.add(2, 3), "pybind11", lambda: pbmod.add(2, 3), 0.7),
             ("add(a=2, b=3)", lambda: callmod.add(a=2, b=3), "pybind11",
              lambda: pbmod.add(a=2, b=3), 0.8),
             ("str -> str", lambda: callmod.echo("hello"), "pybind11",
              lambda: pbmod.echo("hello"), 0.8),
             ("zero()", lambda: callmod.zero(), "C-API floor", lambda: capimod.zero(), 1.0)]
    for what, mine, ref_name, reference, target in calls:
        mine_ns, ref_ns = call_pair_ns(mine, reference)
        ROWS.append((what, mine_ns, ref_name, ref_ns, target))
    return callmod


def bench_calls_nanobind(folder, callmod):
    """The calls beside nanobind's, and add beside the METH_FASTCALL floor (capimod is built by
    bench_calls)."""
    build_nanobind(folder, "nbmod", NANOBIND)
    import capimod
    import nbmod
    calls = [("add(2, 3)", lambda: callmod.add(2, 3), "METH_FASTCALL floor",
              lambda: capimod.fastadd(2, 3), 1.5),
             ("add(2, 3)", lambda: callmod.add(2, 3), "nanobind", lambda: nbmod.add(2, 3), 1.0),
             ("add(a=2, b=3)", lambda: callmod.add(a=2, b=3), "nanobind",
              lambda: nbmod.add(a=2, b=3), 1.0),
             ("str -> str", lambda: callmod.echo("hello"), "nanobind",
              lambda: nbmod.echo("hello"), 1.0),
             ("zero()", lambda: callmod.zero(), "nanobind", lambda: nbmod.zero(), 1.0)]
    for what, mine, ref_name, reference, target in calls:
        mine_ns, ref_ns = call_pair_ns(mine, reference)
        ROWS.append((what, mine_ns, ref_name, ref_ns, target))


def bench_numeric(folder, callmod):
    src = write(folder, "standalone.cpp", STANDALONE.replace("MATMUL_BODY", MATMUL_BODY))
    lib = os.path.join(folder, "libstandalone.so")
    subprocess.run(["c++", "-O2", "-shared", "-fPIC", src, "-o", lib], check=True)
    native = ctypes.CDLL(lib)
    native.fsum.argtypes, native.fsum.restype = (ctypes.c_void_p, ctypes.c_int), ctypes.c_double
    native.matmul.argtypes, native.matmul.restype = (ctypes.c_int,), ctypes.c_double
    arr = numpy.arange(2_000_000, dtype=numpy.float64)
    assert callmod.fsum(arr, arr.size) == native.fsum(arr.ctypes.data, arr.size)
    assert callmod.matmul(300) == native.matmul(300)

    def secs(func, *args):
        return min(timeit.repeat(lambda: func(*args), number=1, repeat=7))
    # A negative target is a lower bound on the speed ratio, reference time over vemo's time.
    ROWS.append(("float sum over numpy, 2M (s)", secs(callmod.fsum, arr, arr.size),
                 "standalone -O2", secs(native.fsum, arr.ctypes.data, arr.size), -0.95))
    ROWS.append(("300x300 int-index matmul (s)", secs(callmod.matmul, 300), "standalone -O2",
                 secs(native.matmul, 300), -0.95))


def fresh_cache_env(root):
    """An environment whose user cache is empty: a machine that never built with vemo."""
    return dict(os.environ, XDG_CACHE_HOME=tempfile.mkdtemp(dir=root))


CFFI_BUILD = """
    import time, sys; t = time.perf_counter()
    import cffi
    ffi = cffi.FFI()
    ffi.cdef("int add(int a, int b);")
    ffi.set_source("_cffi_add", "static int add(int a, int b) { return a + b; }")
    ffi.compile(verbose=False)
    sys.path.insert(0, ".")
    import _cffi_add; _cffi_add.lib.add(1, 2)
    print(time.perf_counter() - t)"""


def bench_first_call(root):
    warm_cache = fresh_cache_env(root)

    def vemo_once(env):
        folder = tempfile.mkdtemp(dir=root)
        write(folder, "one.py", CALL_MODULE.split("@vemo.func()\ndef zero")[0])
        return run_timed(folder, """
            import time; t = time.perf_counter()
            import one; one.add(1, 2)
            print(time.perf_counter() - t)""", env)[0]

    cffi = best_seconds(lambda: run_timed(tempfile.mkdtemp(dir=root), CFFI_BUILD)[0], 3)
    new_machine = best_seconds(lambda: vemo_once(fresh_cache_env(root)), 3)
    vemo_once(warm_cache)
    cached = best_seconds(lambda: vemo_once(warm_cache), 3)
    ROWS.append(("first call, empty user cache (s)", new_machine, "cffi API mode", cffi, 1.0))
    ROWS.append(("first call, user cache warm (s)", cached, "cffi API mode", cffi, 0.6))
    return cffi


def unit_of(obj_name):
    """The unit an object file ("<source>.<tag>.o") was compiled from: its source's name without
    ".unit.cpp" or ".cpp"."""
    source = obj_name.rsplit(".", 2)[0]
    return source[:-len(".unit.cpp")] if source.endswith(".unit.cpp") else source[:-len(".cpp")]


def recorded_units(folder, names):
    """The compile commands recorded for the objects of the units named, and the paths of all
    objects of the folder."""
    obj_dir = os.path.join(folder, "_jit_", "obj")
    commands = []
    for name in names:
        record = next(n for n in os.listdir(obj_dir) if n.endswith(".o.cmd") and
                      unit_of(n[:-len(".cmd")]) == name)
        with open(os.path.join(obj_dir, record)) as f:
            commands.append(f.readline().split())  # generated paths hold no spaces
    objects = [os.path.join(obj_dir, n) for n in sorted(os.listdir(obj_dir)) if n.endswith(".o")]
    return commands, objects


def by_hand_seconds(folder, names, side_by_side):
    """The units named compiled with their recorded commands (side by side on the machine's
    cores, or one after another) and the folder's objects linked with the interpreter's link
    command, by hand: the floor of what vemo's build of them can cost."""
    commands, objects = recorded_units(folder, names)
    scratch = tempfile.mkdtemp(dir=folder)
    link_cmd = link_command(config_commands()[1], False)  # the command vemo links with
    start = timeit.default_timer()
    running, limit = [], (os.cpu_count() or 1) if side_by_side else 1
    for i, cmd in enumerate(commands):
        run = cmd[:cmd.index("-o") + 1] + [os.path.join(scratch, "%d.o" % i)]
        while len(running) >= limit:
            assert running.pop(0).wait() == 0
        running.append(subprocess.Popen(run))
    for proc in running:
        assert proc.wait() == 0
    subprocess.run(link_cmd + objects + ["-o", os.path.join(scratch, "lib.so")], check=True)
    return timeit.default_timer() - start


def all_units(folder):
    obj_dir = os.path.join(folder, "_jit_", "obj")
    return sorted({unit_of(n) for n in os.listdir(obj_dir) if n.endswith(".o")})


def edited_units(folder, before):
    """The units whose objects changed since before (object name to time)."""
    now = object_times(folder)
    return sorted({unit_of(n) for n in now if now[n] != before.get(n)})


def object_times(folder):
    obj_dir = os.path.join(folder, "_jit_", "obj")
    return {n: os.stat(os.path.join(obj_dir, n)).st_mtime_ns for n in os.listdir(obj_dir)
            if n.endswith(".o")}


def edit_and_time(folder, module, text, edits, driver):
    """The best time of edits edits of module (text with EDIT replaced by an edit number) and the
    units the last edit recompiled."""
    times = []
    for n in range(edits):
        before = object_times(folder)
        write(folder, module, text.replace("EDIT", str(10 + n)))
        seconds, out = run_timed(folder, driver)
        assert "Tavlo is Rebuilding" in out, "an edited function must rebuild its library"
        times.append(seconds)
    return min(times), edited_units(folder, before)


def bench_rebuild(root):
    folder = tempfile.mkdtemp(dir=root)
    for m in range(5):
        write(folder, f"m{m}.py", FOLDER_MODULE)
    driver = """
        import time; t = time.perf_counter()
        import m0, m1, m2, m3, m4
        for m in (m0, m1, m2, m3, m4): m.f0(1), m.f1(1), m.f2(1)
        print(time.perf_counter() - t)"""
    cold, _ = run_timed(folder, driver)
    ROWS.append(("cold build, 5 modules (s)", cold, "its units + link, by hand",
                 best_seconds(lambda: by_hand_seconds(folder, all_units(folder), True), 3), 1.1))
    edit, units = edit_and_time(folder, "m2.py", FOLDER_MODULE.replace("return a + 1;",
                                                                       "return a + EDIT;"), 3, driver)
    ROWS.append(("rebuild after one edit, 5 modules (s)", edit, "its unit + link, by hand",
                 best_seconds(lambda: by_hand_seconds(folder, units, True), 3), 1.1))
    unchanged, out = run_timed(folder, driver)
    rebuilt = "Tavlo is Rebuilding" in out
    ROWS.append((f"unchanged folder (s){', REBUILT' if rebuilt else ', nothing rebuilt'}",
                 unchanged, "cold build of the folder", cold, None))
    return folder


def many_functions(count):
    return "import vemo\n" + "".join(f'''
@vemo.func()
def f{i}(a: int) -> int:
    """
    return a + {"EDIT" if i == count // 2 else i};
    """
''' for i in range(count))


def bench_module_size(root):
    for count in (10, 100, 400):
        folder = tempfile.mkdtemp(dir=root)
        text = many_functions(count)
        write(folder, "big.py", text.replace("EDIT", "0"))
        driver = f"""
            import time; t = time.perf_counter()
            import big; big.f0(1); big.f{count // 2}(1)
            print(time.perf_counter() - t)"""
        cold, _ = run_timed(folder, driver)
        serial = best_seconds(lambda: by_hand_seconds(folder, all_units(folder), False), 2)
        ROWS.append((f"cold build, {count} functions (s)", cold,
                     "its units + link, one core", serial, 0.6 if count == 400 else None))
        edit, units = edit_and_time(folder, "big.py", text, 2, driver)
        ROWS.append((f"edit one of {count} functions (s)", edit, "budget (s)", 0.5, 1.0))
        ROWS.append((f"edit one of {count} functions (s)", edit, "its unit + link, by hand",
                     best_seconds(lambda: by_hand_seconds(folder, units, True), 3), 1.1))


REGEX_MODULE = '''
import vemo

@vemo.func(include="regex")
def count(s: str, pat: str) -> int:
    """
    std::regex re(pat);
    auto b = std::sregex_iterator(s.begin(), s.end(), re);
    return (int)std::distance(b, std::sregex_iterator());
    """

@vemo.func(include="regex")
def plain(a: int) -> int:
    """
    return a + EDIT;
    """
'''


REGEX_DRIVER = """
    import time; t = time.perf_counter()
    import rx; assert rx.count("a1b22", "[0-9]+") == 2; rx.plain(1)
    print(time.perf_counter() - t)"""


def regex_first_call(root, env=None):
    """The first call of the regex module in a new folder, and the folder."""
    folder = tempfile.mkdtemp(dir=root)
    write(folder, "rx.py", REGEX_MODULE.replace("EDIT", "1"))
    return run_timed(folder, REGEX_DRIVER, env)[0], folder


def bench_regex(root, cffi):
    # With this machine's user cache, as a user sees it: the templates' instantiations and the
    # include list's precompiled header are there after any earlier build of <regex> code.
    first, folder = regex_first_call(root)
    # Today's figure was 11 to 13.5 times cffi's whole build: the target halves it.
    ROWS.append(("first call, include=\"regex\" (s)", first, "cffi API mode", cffi, 6.0))
    # The same on a machine that never built <regex> code: what vemo's installer made serves.
    empty_cache = fresh_cache_env(root)
    ROWS.append(("first call, regex, empty user cache (s)", regex_first_call(root, empty_cache)[0],
                 "cffi API mode", cffi, 6.0))
    # A compile command of the user's own (a flag added), for which nothing was made at install:
    # the instantiations and the include list's header compile on the first call's path, then
    # serve a new folder from the user's cache.
    own_command = dict(fresh_cache_env(root), CPPFLAGS="-DVEMO_BENCH_OWN_COMMAND")
    ROWS.append(("first call, regex, own command, empty cache (s)",
                 regex_first_call(root, own_command)[0], "cffi API mode", cffi, None))
    ROWS.append(("first call, regex, own command, warm (s)", regex_first_call(root, own_command)[0],
                 "cffi API mode", cffi, 6.0))
    edit, units = edit_and_time(folder, "rx.py", REGEX_MODULE, 2, REGEX_DRIVER)
    ROWS.append(("edit a body, module with <regex> (s)", edit, "budget (s)", 0.5, 1.0))
    ROWS.append(("edit a body, module with <regex> (s)", edit, "its unit + link, by hand",
                 best_seconds(lambda: by_hand_seconds(folder, units, True), 2), 1.1))


def bench_warm_start(folder):
    env = dict(os.environ, PYTHONPATH=folder)
    vemo_start = best_seconds(lambda: wall_seconds(folder, "import callmod; callmod.add(1, 2)",
                                                   env), 10)
    pb_start = best_seconds(lambda: wall_seconds(folder, "import pbmod; pbmod.add(1, 2)", env), 10)
    ROWS.append(("warm start: import + add (s)", vemo_start, "pybind11 prebuilt", pb_start, 1.5))


def report():
    print(f"{'what':42} {'vemo':>10}  {'reference':26} {'ref':>10} {'ratio':>7}  target")
    for what, mine, ref_name, ref, target in ROWS:
        if target is not None and target < 0:
            ratio, goal = ref / mine, f"speed >= {-target}"
        else:
            ratio, goal = mine / ref, f"<= {target}" if target else ""
        print(f"{what:42} {mine:10.4g}  {ref_name:26} {ref:10.4g} {ratio:7.2f}  {goal}")
    print("(calls: ns per call with an empty call subtracted, best of many alternating rounds; builds, starts and numeric "
          "bodies: seconds, best of several; speed = reference time / vemo time)")


def main():
    root = tempfile.mkdtemp(prefix="vemo_compare_")
    try:
        calls_folder = os.path.join(root, "calls")
        os.mkdir(calls_folder)
        callmod = bench_calls(calls_folder)
        bench_calls_nanobind(calls_folder, callmod)
        bench_numeric(calls_folder, callmod)
        bench_warm_start(calls_folder)
        cffi = bench_first_call(root)
        bench_rebuild(root)
        bench_regex(root, cffi)
        bench_module_size(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    report()


if __name__ == "__main__":
    main()
