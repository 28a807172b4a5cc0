# Bound native classes seen from Python: properties, methods, binding, errors, identity, subclasses.
import json
import textwrap

import pytest

from conftest import run_script

SHAPES_H = r'''
#pragma once
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>
#include "Jit_Object.h"

class Vec {
public:
    inline static int made = 0, freed = 0;
    double m_x = 0, m_y = 0;
    std::string m_tag;
    Tavlo::Object m_note;  // empty until set
    Vec() { made++; }
    Vec(double x, double y) : m_x(x), m_y(y) {
        if (x < -1000) throw std::runtime_error("x too small");
        made++;
    }
    ~Vec() noexcept(false) {
        freed++;
        if (m_tag == "throw in dtor") throw std::runtime_error("dtor failed");
    }
    std::string gettag() { return m_tag; }
    void settag(std::string t) {
        if (t == "bad") throw std::invalid_argument("bad tag");
        m_tag = t;
    }
    double getlength() {
        if (m_tag == "no length") throw std::runtime_error("no length");
        return std::sqrt(m_x * m_x + m_y * m_y);
    }
    void setlength(double l) { double k = l / getlength(); m_x *= k; m_y *= k; }
    double dot(Vec* o) { return o ? m_x * o->m_x + m_y * o->m_y : -1; }
    Vec* self_ptr() { return this; }
    Vec* stray() { static Vec unwrapped; return &unwrapped; }
    double scaled(double a, double b) { return (m_x + m_y) * a + b; }
    long long count(long long n) { return n + 1; }
    std::string greet(std::string who) { return "hi " + who; }
    Tavlo::Object pair() { return Tavlo::Object(std::vector<double>{m_x, m_y}); }
    Tavlo::Object echo(Tavlo::Object o) { return o; }
    Tavlo::Object nothing() { return Tavlo::Object(); }
    void fail() { throw std::logic_error("method failed"); }
    int alive() { return made - freed; }
};

class Holder {
public:
    Vec* m_held = nullptr;
    void hold(Vec* v) { m_held = v; }
    Vec* held() { return m_held; }
};
'''

SHAPES_PY = '''
import vemo

shapes = vemo.object(include="shapes.h")  # one factory result decorates both classes

@shapes
class Vec:
    x: "double" = "__bind__: m_x"
    y: "double" = "__bind__: m_y; __default__: 0"
    tag: str
    length: float
    note: "Tavlo::Object" = "__bind__: m_note"
    def __init__(self, x: "double", y: "double" = 2.0):
        pass
    def dot(self, other: "Vec") -> "double":
        pass
    def self_ptr(self) -> "Vec":
        pass
    def stray(self) -> "Vec":
        pass
    def scaled(self, a: "double", b: "double" = 1.0) -> "double":
        pass
    def count(self, n: "long long") -> "long long":
        pass
    def greet(self, who: str) -> str:
        pass
    def pair(self) -> "Tavlo::Object":
        pass
    def echo(self, o: "Tavlo::Object") -> "Tavlo::Object":
        pass
    def nothing(self) -> "Tavlo::Object":
        pass
    def fail(self):
        pass
    def alive(self) -> int:
        pass

@shapes
class Holder:
    current: "Vec" = "__bind__: m_held"
    def hold(self, v: "Vec"):
        pass
    def held(self) -> "Vec":
        pass
'''

CHECKS = '''
import gc, json, sys
import vemo
import shapes
from shapes import Vec, Holder

def outcome(f):
    try:
        return repr(f())
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)

v, w = Vec(3, 4), Vec(1)
h = Holder()

class Sub(Vec):
    def norm2(self):
        return self.dot(self)

class WithInit(Vec):
    def __init__(self, x, y):
        self.seen = (x, y)

class Plain:
    pass

class F(float):
    pass

cases = {
    "identity": lambda: (Vec is vemo.Vec, Holder is vemo.Holder, Vec.__name__, type(Vec) is type,
                         Vec.__doc__, Vec.__dict__["__tavlo_class__"] is not
                         Holder.__dict__["__tavlo_class__"]),
    "factory not callable": lambda: type(Vec.__dict__["__tavlo_class__"])(),
    "default ctor": lambda: (Vec().x, Vec().y, Holder().held()),
    "props": lambda: (v.x, v.y, v.length, w.y, v.tag),
    "keywords and defaults": lambda: (Vec(y=1, x=2).scaled(2), v.scaled(b=0, a=2), v.scaled(1)),
    "ints strings objects": lambda: (v.count(41), v.greet("there"), v.pair(), v.echo({"k": [1]})),
    "empty objects are None": lambda: (Vec().note, v.nothing(),
                                       (setattr(w, "note", [7]), w.note)[1]),
    "pointer args": lambda: (v.dot(w), v.dot(None)),
    # doubles from exact floats, float subclasses, ints and keywords
    "double args": lambda: (v.scaled(2.0, 0.5), v.scaled(F(2.0), True), Vec(F(1.5), 2).x,
                            Vec(y=F(0.5), x=1).y,
                            (lambda t: (setattr(t, "x", F(2.25)), t.x)[1])(Vec(0, 0))),
    "same proxy back": lambda: (v.self_ptr() is v, w.self_ptr() is w),
    # a pointer no instance wraps: a view of it, kept while it lives
    "unwrapped pointer": lambda: (lambda s: (type(s).__name__, s is v.stray()))(v.stray()),
    "other class pointer": lambda: (h.hold(w), h.held() is w)[1],
    "pointer property": lambda: (Holder().current, h.current is w,
                                 (lambda g: (setattr(g, "current", v), g.current is v,
                                             setattr(g, "current", None), g.current))(Holder())[1:]),
    "pointer property type": lambda: setattr(Holder(), "current", 5),
    "subclass": lambda: (Sub(3, 4).norm2(), Sub(1, 1).self_ptr().__class__.__name__,
                         v.dot(Sub(1, 0)), isinstance(Sub(0, 0), Vec)),
    "subclass attrs": lambda: (lambda s: (setattr(s, "extra", 5), s.extra, s.x))(Sub(7, 0))[1:],
    "subclass __init__": lambda: (lambda s: (s.seen, s.x, s.y))(WithInit(y=2, x=6)),
    "too many": lambda: v.scaled(1, 2, 3),
    "unknown keyword": lambda: v.scaled(1, c=2),
    "missing": lambda: v.scaled(),
    "twice": lambda: v.scaled(1, a=2),
    "ctor too many": lambda: Vec(1, 2, 3),
    "ctor unknown keyword": lambda: Vec(1, z=2),
    "no init takes nothing": lambda: Holder(1),
    "conversion": lambda: v.count("many"),
    "ctor conversion": lambda: Vec("far"),
    "bad value keeps field": lambda: (lambda t: (outcome(lambda: setattr(t, "x", "s")), t.x))(Vec(1, 1)),
    "wrong class": lambda: v.dot(h),
    "not a proxy": lambda: v.dot(Plain()),
    "wrong class other": lambda: h.hold(v.pair()),
    "unbound self": lambda: Vec.dot(h, v),
    "method throws": lambda: v.fail(),
    "ctor throws": lambda: Vec(-5000, 0),
    "setter throws": lambda: setattr(Vec(0, 0), "tag", "bad"),
    "getter throws": lambda: (lambda t: (setattr(t, "tag", "no length"), t.length))(Vec(1, 1)),
    "delete prop": lambda: delattr(v, "x"),
    "pack": lambda: vemo.Pack(v),
}
results = {name: outcome(f) for name, f in cases.items()}

arg = {"k": 1}
before = (sys.getrefcount(arg), sys.getrefcount(v))
for _ in range(100):
    v.echo(arg)
    v.self_ptr()
    v.x
results["refcounts kept"] = repr((sys.getrefcount(arg), sys.getrefcount(v)) == before)

t = Vec(1, 1)
t.tag = "throw in dtor"
del t
cycle = Sub(1, 1)
cycle.me = cycle
del cycle
gc.collect()
results["alive after gc"] = repr(v.alive())
print(json.dumps(results))
'''


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    folder = tmp_path_factory.mktemp("shapes")
    (folder / "shapes.h").write_text(SHAPES_H)
    (folder / "shapes.py").write_text(textwrap.dedent(SHAPES_PY))
    proc = run_script(folder, CHECKS, name="checks.py")
    return json.loads(proc.stdout.splitlines()[-1]), proc.stderr


EXPECTED = {
    "identity": "(True, True, 'Vec', True, 'Native C++ class Vec, bound by vemo.object.', True)",
    "factory not callable": "TypeError: cannot create 'JitClassFactory' instances",
    "default ctor": "(0.0, 0.0, None)",
    "props": "(3.0, 4.0, 5.0, 2.0, '')",
    "keywords and defaults": "(7.0, 14.0, 8.0)",
    "ints strings objects": "(42, 'hi there', [3.0, 4.0], {'k': [1]})",
    "empty objects are None": "(None, None, [7])",
    "pointer args": "(11.0, -1.0)",
    "double args": "(14.5, 15.0, 1.5, 0.5, 2.25)",
    "same proxy back": "(True, True)",
    "unwrapped pointer": "('Vec', True)",
    "other class pointer": "True",
    "pointer property": "(None, True, (True, None, None))",
    "pointer property type": "TypeError: Holder.current must be Vec, not int",
    "subclass": "(25.0, 'Sub', 3.0, True)",
    "subclass attrs": "(5, 7.0)",
    "subclass __init__": "((6, 2), 6.0, 2.0)",
    "too many": "TypeError: Vec.scaled() takes 2 positional arguments but 3 were given",
    "unknown keyword": "TypeError: Vec.scaled() got an unexpected keyword argument 'c'",
    "missing": "TypeError: Vec.scaled() missing required argument: 'a'",
    "twice": "TypeError: Vec.scaled() got multiple values for argument 'a'",
    "ctor too many": "TypeError: Vec.__init__() takes 2 positional arguments but 3 were given",
    "ctor unknown keyword": "TypeError: Vec.__init__() got an unexpected keyword argument 'z'",
    "no init takes nothing": "TypeError: Holder.__init__() takes no arguments",
    "wrong class": "TypeError: Vec.dot() argument 1 must be Vec, not shapes.Holder",
    "not a proxy": "TypeError: Vec.dot() argument 1 must be Vec, not Plain",
    "wrong class other": "TypeError: Holder.hold() argument 1 must be Vec, not list",
    "unbound self": "TypeError: Vec.dot needs an instance of Vec made from its current definition, "
                    "got shapes.Holder",
    "method throws": "RuntimeError: Vec.fail: native code threw an exception: method failed",
    "ctor throws": "RuntimeError: Vec.__init__: native code threw an exception: x too small",
    "setter throws": "RuntimeError: Vec.tag: native code threw an exception: bad tag",
    "getter throws": "RuntimeError: Vec.length: native code threw an exception: no length",
    "delete prop": "AttributeError: Vec.x: a native property cannot be deleted",
    "refcounts kept": "True",
    "conversion": "TypeError: Vec.count(): argument 'n': expected int, got str",
    "ctor conversion": "TypeError: Vec.__init__(): argument 'x': expected float, got str",
    "bad value keeps field": "('TypeError: Vec.x: expected float, got str', 1.0)",
}


def test_members_binding_and_errors(results):
    got, _ = results
    assert {name: got[name] for name in EXPECTED} == EXPECTED
    assert got["pack"].startswith("TypeError") and "Vec" in got["pack"]


def test_destructors_run_once_and_their_exceptions_are_reported(results):
    got, stderr = results
    assert "Vec.__del__: native code threw an exception: dtor failed" in stderr
    # everything made by the checks is gone, the cycle through a subclass instance too: v, w and the
    # function-static instance behind stray() stay
    assert got["alive after gc"] == "3"


DECORATOR_ERRORS = '''
import gc, sys
import vemo

@vemo.func()
def twice(x: int) -> int:
    """
    return 2 * x;
    """

class Plain:
    pass

class twice:  # the name of a native function of this module
    pass

class Meta(type):
    __name__ = property(lambda cls: 5)  # a class whose name is no text

class Named(metaclass=Meta):
    pass

reused = vemo.object()
reused(Plain)  # the next classes it decorates get factories of their own

def outcome(f):
    try:
        f()
        return "no error"
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)

cases = {
    "unused result": lambda: vemo.object(),
    "without parentheses": lambda: vemo.object(twice),
    "reused result": lambda: reused(twice),
    "not a class": lambda: reused(len),
    "name not text": lambda: reused(Named),
}
def blocks():
    gc.collect()
    return sys.getallocatedblocks()

for name, case in cases.items():
    message = outcome(case)
    growth = []  # a leak grows every round; caches and first-time allocations settle in one
    for _ in range(4):
        before = blocks()
        for _ in range(500):
            outcome(case)
        growth.append(blocks() - before)
    print("%s | %s | %d" % (name, message, min(growth)))
'''


def test_failed_and_unused_decorations_leave_nothing_behind(script):
    lines = script(DECORATOR_ERRORS).stdout.splitlines()
    rows = {name: (message, int(grown)) for name, message, grown in
            (line.split(" | ") for line in lines)}
    collision = "ValueError: vemo.object: module '%s' already has a native function named twice"
    assert rows["unused result"][0] == "no error"
    assert rows["without parentheses"][0] == collision % "script"
    assert rows["reused result"][0] == collision % "script"
    assert rows["not a class"][0] == ("TypeError: vemo.object: the decorator takes one class, "
                                      "got builtin_function_or_method")
    assert rows["name not text"][0] == "TypeError: expected str, got int"
    for name, (_, grown) in rows.items():
        assert grown < 100, (name, grown)  # 500 calls: a factory left behind by each would show
