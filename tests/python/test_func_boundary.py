# The native boundary: argument conversions that fail before the body runs, exact numbers and texts,
# standard containers both ways, and interpreter errors inside native code as C++ exceptions.
import json

TYPES_H = """
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>
typedef std::vector<double> Doubles;
typedef std::vector<long long> Longs;
typedef std::map<std::string, std::vector<int>> NameToInts;
typedef std::unordered_map<int, std::string> IntToText;
typedef std::set<std::string> Texts;
typedef std::tuple<int, std::string, double> Record;
typedef std::pair<std::vector<Record>, std::set<int>> Nested;
typedef std::vector<Tavlo::Object> Objects;
"""

BOUNDARY = '''
import enum, gc, json, sys
import numpy as np
import vemo

IntFlag = enum.IntFlag("IntFlag", "A B")

cpp = vemo.func(include="types.h")

@cpp
def add(a: int, b: int) -> int:
    """
    return a + b;
    """

@cpp
def scale(x: float, f: "float") -> float:
    """
    return x * f;
    """

@cpp
def side(cb, x: int) -> int:
    """
    cb(x);
    return x;
    """

@cpp
def echo(s: str) -> str:
    """
    return s + "|" + std::to_string(s.size());
    """

@cpp
def small(a: "short", b: "unsigned char", c: "unsigned long long", d: "long long") -> "unsigned long long":
    """
    return c + (unsigned long long)(a + b + d);
    """

@cpp
def flag(b: bool) -> int:
    """
    return b ? 5 : 6;
    """

@cpp
def vsum(v: "Doubles") -> float:
    """
    double t = 0;
    for (double x : v) t += x;
    return t;
    """

@cpp
def longs(v: "Longs") -> "Longs":
    """
    v.push_back((long long)v.size());
    return v;
    """

@cpp
def grow(m: "NameToInts") -> "NameToInts":
    """
    for (auto& kv : m) kv.second.push_back((int)kv.second.size());
    return m;
    """

@cpp
def texts(m: "IntToText", s: "Texts") -> "Texts":
    """
    for (auto& kv : m) s.insert(kv.second);
    return s;
    """

@cpp
def nested(n: "Nested") -> "Nested":
    """
    for (auto& r : n.first) std::get<0>(r) *= 10;
    n.second.insert(-1);
    return n;
    """

@cpp
def objects(v: "Objects") -> int:
    """
    return (int)v.size();
    """

@cpp
def caught(o) -> int:
    """
    try {
        return (int)o["nosuch"];
    } catch (Tavlo::Error& e) {
        return -7;
    }
    """

@cpp
def missing_attr(o):
    """
    return o["nosuch"];
    """

@cpp
def missing_key(d):
    """
    return d[5];
    """

@cpp
def callback_raises(cb) -> int:
    """
    cb();
    return 1;
    """

@cpp
def own_error() -> int:
    """
    throw Tavlo::Error(Tavlo::ErrorKind::Value, "no good");
    """

@cpp
def fill(n: int):
    """
    Tavlo::Dict d;
    for (int i = 0; i < n; i++) d[std::to_string(i).c_str()] = i * i;
    d["names"] = std::vector<std::string>{"a", "b"};
    d["pair"] = std::make_pair(1, std::string("x"));
    Tavlo::Object list = std::vector<int>(2);
    list[1] = d["pair"];
    d["list"] = list;
    return d;
    """

def outcome(call):
    try:
        return ["ok", repr(call())]
    except Exception as e:
        return [type(e).__name__, str(e)]

class BadIndex:
    def __index__(self):
        raise ValueError("no index")

def with_frames(call):
    try:
        call()
    except Exception as e:
        tb, names = e.__traceback__, []
        while tb is not None:
            names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        return [type(e).__name__, str(e), names[-1]]

def live(kind):
    return sum(1 for o in gc.get_objects() if type(o) is kind)

for _ in range(50):
    caught(object())
errors_before = live(AttributeError)
for _ in range(200):
    caught(object())  # the error native code caught is dropped, not kept alive
errors_dropped = live(AttributeError) == errors_before

calls = []
token = object()
refs = sys.getrefcount(token)
for _ in range(200):
    outcome(lambda: objects([token, token, "x"]))
    outcome(lambda: vsum([token]))
print(json.dumps({
    "refs kept": sys.getrefcount(token) == refs,
    "errors dropped": errors_dropped,
    "prefixed error": with_frames(lambda: add(BadIndex(), 1)),
    "results": [
        outcome(lambda: add(1, 2)),
        outcome(lambda: add(1, "x")),
        outcome(lambda: add(2**31, 0)),
        outcome(lambda: add(-2**31, 0)),
        outcome(lambda: side(calls.append, "text")),
        outcome(lambda: side(calls.append, 2**40)),
        outcome(lambda: echo("abc\\0def")),
        outcome(lambda: echo(b"raw\\0")),
        outcome(lambda: echo(5)),
        outcome(lambda: small(-3, 255, 2**64 - 300, 2)),
        outcome(lambda: small(2**15, 0, 0, 0)),
        outcome(lambda: small(0, 256, 0, 0)),
        outcome(lambda: small(0, -1, 0, 0)),
        outcome(lambda: small(0, 0, -1, 0)),
        outcome(lambda: small(0, 0, 0, 2**63)),
        # ints of one digit are read in place: their edges, zero, and what is not an exact int
        outcome(lambda: [add(2**30 - 1, -(2**30 - 1)), add(-(2**30), 2**30 - 1), add(0, -1)]),
        outcome(lambda: [add(True, 1), add(IntFlag.B, 0), small(-1, 0, 0, 0)]),
        outcome(lambda: small(0, 0, 2**30 - 1, -(2**30 - 1))),
        outcome(lambda: small(-(2**15) - 1, 0, 0, 0)),
        outcome(lambda: [flag(np.True_), flag(np.False_), flag(0), flag(True), flag(2**70)]),
        outcome(lambda: flag("x")),
        outcome(lambda: vsum([1.0, 2.5])),
        outcome(lambda: vsum((1, 2, 3))),
        outcome(lambda: vsum(np.arange(6.0)[::2])),
        outcome(lambda: vsum(np.arange(3, dtype=np.int32))),
        outcome(lambda: vsum(x / 2 for x in range(3))),
        outcome(lambda: vsum([1.0, "z"])),
        outcome(lambda: vsum(3.0)),
        outcome(lambda: vsum("abc")),
        outcome(lambda: longs(np.array([2**40, -5]))),
        outcome(lambda: longs([1, 2**63])),
        outcome(lambda: grow({"a": [1], "b": []})),
        outcome(lambda: grow({"a": [1, "x"]})),
        outcome(lambda: grow({1: []})),
        outcome(lambda: grow([1, 2])),
        outcome(lambda: sorted(texts({1: "one", 2: "two"}, ["two", "three"]))),
        outcome(lambda: texts({}, frozenset({"z"}))),
        outcome(lambda: (lambda r: (r[0], sorted(r[1])))(nested(([(1, "a", 0.5), [2, "b", 1]], {3})))),
        outcome(lambda: nested(([(1, "a")], set()))),
        outcome(lambda: caught(object())),
        outcome(lambda: missing_attr(object())),
        outcome(lambda: missing_key({1: "x"})),
        outcome(lambda: callback_raises(lambda: {}["gone"])),
        outcome(lambda: own_error()),
        outcome(lambda: fill(3)),
        # floats are read in place; anything else that converts goes the general way
        outcome(lambda: [scale(2.5, -0.5), scale(3, True), scale(np.float64(1.5), 2), scale(2**70, 0.5)]),
        outcome(lambda: scale(1.0, "x")),
    ],
    "calls": calls,
}))
'''


def test_conversions_errors_and_containers_cross_the_boundary(script, tmp_path):
    (tmp_path / "types.h").write_text(TYPES_H)
    out = script(BOUNDARY).stdout.splitlines()[-1]
    report = json.loads(out)
    assert report["calls"] == []  # a callback is never called with a failed conversion
    assert report["refs kept"]
    assert report["errors dropped"]
    # the argument's own error, named and still carrying the frame it was raised in
    assert report["prefixed error"] == ["ValueError", "add(): argument 'a': no index", "__index__"]
    expected = [
        ["ok", "3"],
        ["TypeError", "add(): argument 'b': expected int, got str"],
        ["OverflowError", "add(): argument 'a': expected an int in [-2147483648, 2147483647], "
                          "got 2147483648"],
        ["ok", "-2147483648"],
        ["TypeError", "side(): argument 'x': expected int, got str"],
        ["OverflowError", "side(): argument 'x': expected an int in [-2147483648, 2147483647], "
                          "got 1099511627776"],
        ["ok", repr("abc\0def|7")],
        ["ok", repr("raw\0|4")],
        ["TypeError", "echo(): argument 's': expected str, got int"],
        ["ok", str(2**64 - 300 + 254)],
        ["OverflowError", "small(): argument 'a': expected an int in [-32768, 32767], got 32768"],
        ["OverflowError", "small(): argument 'b': expected an int in [0, 255], got 256"],
        ["OverflowError", "small(): argument 'b': expected an int in [0, 255], got -1"],
        ["OverflowError", "small(): argument 'c': expected an int in [0, 18446744073709551615], "
                          "got -1"],
        ["OverflowError", "small(): argument 'd': expected an int in "
                          "[-9223372036854775808, 9223372036854775807], got 9223372036854775808"],
        ["ok", "[0, -1, -1]"],
        ["ok", "[2, 2, %d]" % (2**64 - 1)],
        ["ok", "0"],
        ["OverflowError", "small(): argument 'a': expected an int in [-32768, 32767], got -32769"],
        ["ok", "[5, 6, 6, 5, 5]"],
        ["TypeError", "flag(): argument 'b': expected bool, got str"],
        ["ok", "3.5"],
        ["ok", "6.0"],
        ["ok", "6.0"],  # a strided array: 0 + 2 + 4
        ["ok", "3.0"],  # int32 items go one by one
        ["ok", "1.5"],
        ["TypeError", "vsum(): argument 'v': item 1: expected float, got str"],
        ["TypeError", "vsum(): argument 'v': expected a sequence, got float"],
        ["TypeError", "vsum(): argument 'v': expected a sequence, got str"],
        ["ok", str([2**40, -5, 2])],
        ["OverflowError", "longs(): argument 'v': item 1: expected an int in "
                          "[-9223372036854775808, 9223372036854775807], got 9223372036854775808"],
        ["ok", "{'a': [1, 1], 'b': [0]}"],
        ["TypeError", "grow(): argument 'm': value of entry 0: item 1: expected int, got str"],
        ["TypeError", "grow(): argument 'm': key of entry 0: expected str, got int"],
        ["TypeError", "grow(): argument 'm': expected a mapping, got list"],
        ["ok", repr(["one", "three", "two"])],
        ["ok", repr({"z"})],
        ["ok", repr(([(10, "a", 0.5), (20, "b", 1.0)], [-1, 3]))],
        ["TypeError", "nested(): argument 'n': item 0: item 0: expected a sequence of 3 items, got 2"],
        ["ok", "-7"],  # native code caught the error: nothing is left pending
        ["AttributeError", "'object' object has no attribute 'nosuch'"],
        ["ok", "None"],  # a missing key is None, not a null that becomes SystemError
        ["KeyError", "'gone'"],  # the callback's own exception
        ["ValueError", "no good"],
        ["ok", repr({"0": 0, "1": 1, "2": 4, "names": ["a", "b"], "pair": (1, "x"),
                     "list": [0, (1, "x")]})],
        ["ok", repr([-1.25, 3.0, 3.0, 2.0**69])],
        ["TypeError", "scale(): argument 'f': expected float, got str"],
    ]
    assert report["results"] == expected


THROWER_H = r'''
#pragma once
#include <new>
#include <stdexcept>
#include <string>

// Throws the kind named: "std" a std::runtime_error, "alloc" std::bad_alloc, "other" a value of no
// exception type; "" throws nothing.
inline void ThrowKind(const std::string& kind, const std::string& where) {
    if (kind == "std") throw std::runtime_error(where + " failed");
    if (kind == "alloc") throw std::bad_alloc();
    if (kind == "other") throw 42;
}

class Thrower {
public:
    std::string m_kind, m_dtorKind;
    Thrower() {}
    Thrower(std::string ctorKind, std::string kind, std::string dtorKind)
        : m_kind(kind), m_dtorKind(dtorKind) {
        ThrowKind(ctorKind, "ctor");
    }
    ~Thrower() noexcept(false) { ThrowKind(m_dtorKind, "dtor"); }
    int getvalue() { ThrowKind(m_kind, "getter"); return 1; }
    void setvalue(int) { ThrowKind(m_kind, "setter"); }
    int run() { ThrowKind(m_kind, "method"); return 2; }
};
'''

THROWERS = '''
import json, sys
import vemo

@vemo.func(include="thrower.h")
def throw_kind(kind: str) -> int:
    """
    ThrowKind(kind, "function");
    return 3;
    """

@vemo.object(include="thrower.h")
class Thrower:
    value: int
    def __init__(self, ctor: str = "", kind: str = "", dtor: str = ""):
        pass
    def run(self) -> int:
        pass

unraisable = []
sys.unraisablehook = lambda u: unraisable.append("%s: %s" % (type(u.exc_value).__name__, u.exc_value))

def outcome(call):
    try:
        return "ok %r" % (call(),)
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)

def destroy(kind):
    t = Thrower(dtor=kind)
    del t
    return unraisable.pop() if unraisable else "nothing reported"

results = {}
for kind in ("std", "alloc", "other"):
    results[kind] = [
        outcome(lambda: throw_kind(kind)),
        outcome(lambda: Thrower(ctor=kind)),
        outcome(lambda: Thrower(kind=kind).value),
        outcome(lambda: setattr(Thrower(kind=kind), "value", 1)),
        outcome(lambda: Thrower(kind=kind).run()),
        destroy(kind),
        # after each failure the next calls work and nothing is left set
        outcome(lambda: (throw_kind(""), Thrower().value, Thrower().run())),
    ]
print(json.dumps(results))
'''


def test_native_exceptions_of_every_kind_become_python_errors(script, tmp_path):
    (tmp_path / "thrower.h").write_text(THROWER_H)
    results = json.loads(script(THROWERS).stdout.splitlines()[-1])
    threw = "native code threw an exception"
    places = [("throw_kind()", "function"), ("Thrower.__init__", "ctor"), ("Thrower.value", "getter"),
              ("Thrower.value", "setter"), ("Thrower.run", "method"), ("Thrower.__del__", "dtor")]
    works = "ok (3, 1, 2)"
    assert results["std"] == [f"RuntimeError: {name}: {threw}: {where} failed"
                              for name, where in places] + [works]
    assert results["alloc"] == ["MemoryError: "] * 6 + [works]
    assert results["other"] == [f"RuntimeError: {name}: {threw}" for name, _ in places] + [works]


SHARED_COUNTS = '''
import json, sys, threading
import vemo

# Copies of one object made and dropped by native code, with the interpreter lock and without it,
# while Python code in other threads takes and drops references to the same object.
@vemo.func
def hold(o, n: int) -> int:
    """
    std::vector<Tavlo::Object> copies;
    for (int i = 0; i < n; i++) copies.push_back(o);
    return (int)copies.size();
    """

@vemo.func(nogil=True)
def hold_unlocked(o, n: int) -> int:
    """
    std::vector<Tavlo::Object> copies;
    for (int i = 0; i < n; i++) copies.push_back(o);
    return (int)copies.size();
    """

shared = object()
before = sys.getrefcount(shared)

native_done = threading.Event()

def python_side():
    while not native_done.is_set():
        many = [shared] * 1000
        del many

def native_side(fn):
    for _ in range(200):
        fn(shared, 1000)

sys.setswitchinterval(1e-5)
pythons = [threading.Thread(target=python_side) for _ in range(2)]
natives = [threading.Thread(target=native_side, args=(fn,)) for fn in (hold, hold_unlocked)]
for t in pythons + natives: t.start()
for t in natives: t.join()
native_done.set()
for t in pythons: t.join()
# objects the interpreter may never free (None, True, small ints) are counted as it counts them
def drift(o):
    count = sys.getrefcount(o)
    hold(o, 10000)
    hold_unlocked(o, 100)
    return sys.getrefcount(o) - count

print(json.dumps({"drift": sys.getrefcount(shared) - before,
                  "immortal drift": [drift(o) for o in (None, True, 7, ())]}))
'''


def test_reference_counts_stay_exact_with_and_without_the_lock(script):
    report = json.loads(script(SHARED_COUNTS).stdout.splitlines()[-1])
    assert report == {"drift": 0, "immortal drift": [0, 0, 0, 0]}
