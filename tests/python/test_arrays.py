# Typed array views: layouts read and written right, refusals before the body naming the argument,
# new arrays handed to Python, and bodies that run without the interpreter lock.
import json

import pytest

from conftest import run_script

ARRAYS = '''
import json, sys, threading, weakref
import numpy as np
import vemo

@vemo.func
def total(a: "Tavlo::Array<const double, 1>") -> float:
    """
    double s = 0;
    for (long long i = 0; i < a.shape(0); i++) s += a(i);
    return s;
    """

@vemo.func
def scale(a: "Tavlo::Array<double, 2>", f: float) -> int:
    """
    for (long long i = 0; i < a.shape(0); i++)
        for (long long j = 0; j < a.shape(1); j++) a(i, j) *= f;
    return a.is_contiguous() ? 1 : 0;
    """

@vemo.func
def describe(a: "Tavlo::Array<const double>") -> "std::vector<long long>":
    """
    std::vector<long long> out{a.ndim(), a.size()};
    for (int k = 0; k < a.ndim(); k++) { out.push_back(a.shape(k)); out.push_back(a.stride(k)); }
    return out;
    """

@vemo.func
def grid(r: int, c: int) -> "Tavlo::Array<double, 2>":
    """
    Tavlo::Array<double, 2> out({r, c});
    for (int i = 0; i < r; i++) for (int j = 0; j < c; j++) out(i, j) += i * 10 + j;
    return out;
    """

@vemo.func
def counts(n: int) -> "Tavlo::Array<int32_t, 1>":
    """
    Tavlo::Array<int32_t, 1> out({n});
    for (int i = 0; i < n; i++) out(i) = -i;
    return out;
    """

@vemo.func
def isum(a: "Tavlo::Array<const int32_t, 1>") -> int:
    """
    long long s = 0;
    for (long long i = 0; i < a.size(); i++) s += a(i);
    return (int)s;
    """

@vemo.func
def usum(a: "Tavlo::Array<uint8_t, 1>") -> int:
    """
    long long s = 0;
    for (long long i = 0; i < a.size(); i++) { s += a(i); a(i) += 1; }
    return (int)s;
    """

@vemo.func
def trues(a: "Tavlo::Array<const bool, 1>") -> int:
    """
    int n = 0;
    for (long long i = 0; i < a.size(); i++) n += a(i) ? 1 : 0;
    return n;
    """

@vemo.func
def flip(a: "Tavlo::Array<bool, 1>") -> "Tavlo::Array<bool, 1>":
    """
    for (long long i = 0; i < a.size(); i++) a(i) = !a(i);
    return a;
    """

@vemo.func
def body_ran(a: "Tavlo::Array<double, 1>") -> int:
    """
    a(0) = 99;
    return 1;
    """

out = {}
x = np.arange(10.0)
m = np.arange(12.0).reshape(3, 4)
f = np.asfortranarray(m)
layouts = {"strided": x[::2], "negative": x[::-1], "column": m[::2, 1],
           "fortran_col": f[:, 1], "every_third_back": x[::-3]}
out["sums"] = {k: [total(v), float(v.sum())] for k, v in layouts.items()}
out["describe_fortran"] = describe(f)
out["describe_negative"] = describe(x[::-1])
out["describe_3d"] = describe(np.zeros((2, 3, 4))[:, ::2, ::-1])

written = {}
for name, make in {"c": lambda: np.arange(12.0).reshape(3, 4),
                   "fortran": lambda: np.asfortranarray(np.arange(12.0).reshape(3, 4)),
                   "view": lambda: np.arange(24.0).reshape(6, 4)[::2, ::-1],
                   "transposed": lambda: np.arange(12.0).reshape(4, 3).T}.items():
    base = make()
    want = base * 3
    contiguous = scale(base, 3.0)
    written[name] = [bool((base == want).all()), contiguous]
out["written"] = written
big = np.arange(24.0).reshape(6, 4)
view = big[1::2, ::-1]
scale(view, 0.0)
out["view_into_base"] = big.tolist()

g = grid(2, 3)
out["grid"] = [g.tolist(), str(g.dtype), g.flags["C_CONTIGUOUS"], g.flags["OWNDATA"], sys.getrefcount(g)]
ref = weakref.ref(g)
del g
out["grid_freed"] = ref() is None
c = counts(4)
out["counts"] = [c.tolist(), str(c.dtype)]
out["empty"] = counts(0).shape

ints = np.array([1, -2, 3], dtype=np.int32)
u8 = np.array([1, 2, 250], dtype=np.uint8)
out["ints"] = [isum(ints), usum(u8), u8.tolist(), usum(bytearray(b"\\x01\\x02"))]
flags = np.array([True, False, True, True])
out["bools"] = [trues(flags), trues(flags[::-1][::2])]
before = sys.getrefcount(flags)
same = flip(flags)
is_same = same is flags
del same
out["flip"] = [is_same, flags.tolist(), sys.getrefcount(flags) - before]

# Refusals: raised before the body (the first item is never written), the argument named.
target = np.zeros(3, dtype=np.float32)
ro = np.zeros(3); ro.flags.writeable = False
refused = {}
for name, value in {"float32": target, "two_dims": np.zeros((2, 2)), "list": [1.0, 2.0],
                    "none": None, "int64": np.zeros(3, dtype=np.int64), "read_only": ro,
                    "swapped": np.zeros(3, dtype=">f8"), "bytes": b"12345678"}.items():
    try:
        body_ran(value)
        refused[name] = None
    except Exception as e:
        untouched = not isinstance(value, np.ndarray) or not (value == 99).any()
        refused[name] = [type(e).__name__, str(e), untouched]
out["refused"] = refused
try:
    isum(np.zeros(3, dtype=np.uint32))
except TypeError as e:
    out["int_kind"] = str(e)
out["const_takes_read_only"] = total(ro)
try:
    usum(b"ab")
except ValueError as e:
    out["read_only_bytes"] = str(e)
before = sys.getrefcount(target)
for _ in range(100):
    try:
        body_ran(target)
    except TypeError:
        pass
    total(x[::2])
out["refused_refs"] = sys.getrefcount(target) - before
before = sys.getrefcount(x)
for _ in range(100):
    total(x)
out["passed_refs"] = sys.getrefcount(x) - before
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def arrays(tmp_path_factory):
    proc = run_script(tmp_path_factory.mktemp("arrays"), ARRAYS)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_views_of_any_layout_read_right(arrays):
    for name, (got, want) in arrays["sums"].items():
        assert got == want, name
    # ndim, size, then extent and stride (in items) per axis
    assert arrays["describe_fortran"] == [2, 12, 3, 1, 4, 3]
    assert arrays["describe_negative"] == [1, 10, 10, -1]
    assert arrays["describe_3d"] == [3, 16, 2, 12, 2, 8, 4, -1]


def test_writes_land_in_the_callers_array(arrays):
    assert arrays["written"] == {"c": [True, 1], "fortran": [True, 0], "view": [True, 0],
                                 "transposed": [True, 0]}
    rows = arrays["view_into_base"]
    assert rows[0] == [0.0, 1.0, 2.0, 3.0] and rows[1] == [0.0] * 4 and rows[5] == [0.0] * 4
    assert rows[2] == [8.0, 9.0, 10.0, 11.0]


def test_new_arrays_reach_python_owning_their_memory(arrays):
    values, dtype, contiguous, owns, refs = arrays["grid"]
    assert values == [[0.0, 1.0, 2.0], [10.0, 11.0, 12.0]] and dtype == "float64"
    assert contiguous and owns
    assert refs == 2  # the name and getrefcount's argument
    assert arrays["grid_freed"]
    assert arrays["counts"] == [[0, -1, -2, -3], "int32"]
    assert arrays["empty"] == [0]


def test_integer_and_bool_arrays(arrays):
    assert arrays["ints"] == [2, 253, [2, 3, 251], 3]
    assert arrays["bools"] == [3, 1]
    # a parameter returned comes back as the same array, with no reference gained or lost
    assert arrays["flip"] == [True, [False, True, False, False], 0]


@pytest.mark.parametrize("name, kind, message", [
    ("float32", "TypeError", "expected a float64 array of 1 dimension, got float32 array of 1 dimension"),
    ("two_dims", "TypeError", "expected a float64 array of 1 dimension, got float64 array of 2 dimensions"),
    ("list", "TypeError", "expected a float64 array of 1 dimension, got list"),
    ("none", "TypeError", "expected a float64 array of 1 dimension, got NoneType"),
    ("int64", "TypeError", "expected a float64 array of 1 dimension, got int64 array of 1 dimension"),
    ("read_only", "ValueError", "expected a writable float64 array of 1 dimension, got a read-only"),
    ("swapped", "TypeError", "got >f8 array of 1 dimension"),
    ("bytes", "TypeError", "got uint8 array of 1 dimension"),
])
def test_refusals_name_function_and_argument(arrays, name, kind, message):
    got_kind, text, untouched = arrays["refused"][name]
    assert got_kind == kind
    assert text.startswith("body_ran(): argument 'a': ")
    assert message in text
    assert untouched


def test_refusals_and_passes_keep_reference_counts(arrays):
    assert "expected an int32 array" in arrays["int_kind"] and "got uint32" in arrays["int_kind"]
    assert arrays["const_takes_read_only"] == 0.0
    assert arrays["read_only_bytes"].startswith(
        "usum(): argument 'a': expected a writable uint8 array of 1 dimension, got a read-only")
    assert arrays["refused_refs"] == 0
    assert arrays["passed_refs"] == 0


NOGIL = '''
import json, threading
import numpy as np
import vemo

# Each of two callers marks its own flag and waits for the other's: both return true only when
# both bodies run at the same time.
@vemo.func(nogil=True)
def meet(flags: "Tavlo::Array<int64_t, 1>", me: int) -> bool:
    """
    __atomic_store_n(&flags(me), 1, __ATOMIC_SEQ_CST);
    for (long long spins = 0; spins < 20000000000LL; spins++)
        if (__atomic_load_n(&flags(1 - me), __ATOMIC_SEQ_CST) != 0) return true;
    return false;
    """

# Waits until Python code of another thread has written the flag.
@vemo.func(nogil=True)
def wait_for(flag: "Tavlo::Array<const int64_t, 1>") -> bool:
    """
    for (long long spins = 0; spins < 20000000000LL; spins++)
        if (__atomic_load_n(&flag(0), __ATOMIC_SEQ_CST) != 0) return true;
    return false;
    """

# Interpreter values inside a body without the lock: each operation takes it for its duration.
@vemo.func(nogil=True)
def call_back(fn, values, n: int):
    """
    double s = 0;
    for (int i = 0; i < n; i++) s += (double)values[i];
    Tavlo::Array<double, 1> out({n});
    for (int i = 0; i < n; i++) out(i) = (double)fn(i);
    return fn(s);
    """

@vemo.func(nogil=True)
def fresh(n: int) -> "Tavlo::Array<double, 1>":
    """
    Tavlo::Array<double, 1> out({n});
    for (int i = 0; i < n; i++) out(i) = i;
    return out;
    """

out = {}
flags = np.zeros(2, dtype=np.int64)
results = [None, None]
def run(me):
    results[me] = meet(flags, me)
threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
for t in threads: t.start()
for t in threads: t.join()
out["meet"] = results

flag = np.zeros(1, dtype=np.int64)
seen = []
waiter = threading.Thread(target=lambda: seen.append(wait_for(flag)))
waiter.start()
steps = 0
while steps < 1000:   # Python progress in this thread while the body spins in the other
    steps += 1
flag[0] = 1
waiter.join()
out["waited"] = seen

got = []
def calls():
    for _ in range(50):
        got.append(call_back(lambda v: v * 2, [1, 2, 3], 3))
workers = [threading.Thread(target=calls) for _ in range(2)]
for t in workers: t.start()
for t in workers: t.join()
out["call_back"] = sorted(set(got))
out["fresh"] = fresh(3).tolist()
try:
    call_back(None, [1], 1)
except Exception as e:
    out["error"] = [type(e).__name__, str(e)]
print(json.dumps(out))
'''


def test_nogil_bodies_run_together_and_take_the_lock_for_objects(tmp_path):
    proc = run_script(tmp_path, NOGIL)
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["meet"] == [True, True]
    assert out["waited"] == [True]
    assert out["call_back"] == [12.0]
    assert out["fresh"] == [0.0, 1.0, 2.0]
    assert out["error"][0] == "TypeError" and out["error"][1] == "expected a callable, got NoneType"


DEBUG = '''
import numpy as np
import vemo

@vemo.func(debug=True)
def at(a: "Tavlo::Array<const double, 1>", i: int) -> float:
    """
    return a(i);
    """

print(at(np.arange(3.0)[::-1], 0))
for i in (3, -1):
    try:
        at(np.arange(3.0), i)
    except IndexError as e:
        print("IndexError", e)
'''


def test_debug_builds_check_element_access(tmp_path):
    lines = run_script(tmp_path, DEBUG).stdout.strip().splitlines()[-3:]
    assert lines[0] == "2.0"
    assert lines[1].startswith("IndexError") and "index 3 out of range for axis 0" in lines[1]
    assert lines[2].startswith("IndexError") and "index -1" in lines[2]


def test_nogil_refuses_a_body_in_an_impl_file(tmp_path):
    (tmp_path / "body.cpp").write_text("int f() { return 1; }\\n")
    proc = run_script(tmp_path, """
        import vemo
        try:
            @vemo.func(nogil=True, impl=["body.cpp"])
            def f() -> int:
                pass
        except ValueError as e:
            print("ValueError", e)
        """)
    assert "ValueError vemo.func: nogil=True needs the body in the function" in proc.stdout
