# Objects of bound classes crossing into Python: results by value, std::unique_ptr, this, a pointer
# into the owner or to another instance's object; parameters by value, reference and pointer. Every
# native object an instance owns is destroyed exactly once.
import json
import textwrap

import pytest

from conftest import run_script

STATS_H = r'''
#pragma once
#include <memory>

struct Counts {
    inline static long long made = 0, gone = 0;
};

class Summary {
public:
    double m_mean = 0;
    long long m_n = 0;
    Summary() { Counts::made++; }
    Summary(double mean, long long n) : m_mean(mean), m_n(n) { Counts::made++; }
    Summary(const Summary& o) : m_mean(o.m_mean), m_n(o.m_n) { Counts::made++; }
    Summary(Summary&& o) noexcept : m_mean(o.m_mean), m_n(o.m_n) { Counts::made++; }
    ~Summary() { m_mean = -999; Counts::gone++; }
};

class Stats {
public:
    Summary m_inner{1.5, 2};
    Summary* m_other = nullptr;
    Stats() { Counts::made++; }
    ~Stats() { Counts::gone++; }
    Summary by_value() { return Summary(m_inner.m_mean * 2, m_inner.m_n); }
    std::unique_ptr<Summary> owned() { return std::make_unique<Summary>(3.0, 3); }
    std::unique_ptr<Summary> owned_none() { return nullptr; }
    Stats* self_ptr() { return this; }
    Summary* inner() { return &m_inner; }
    const Summary& inner_ref() const { return m_inner; }
    Summary* other() { return m_other; }
    Summary* null_ptr() { return nullptr; }
    void point_at(Summary* s) { m_other = s; }
    double by_val(Summary s) { return s.m_mean; }
    double by_cref(const Summary& s) { return s.m_mean; }
    double by_ref(Summary& s) { return s.m_mean += 1; }
    double by_ptr(Summary* s) { return s ? s->m_mean : -1; }
};
'''

STATS_PY = '''
import vemo

lib = vemo.object(include="stats.h")

@lib
class Summary:
    mean: "double" = "__bind__: m_mean"
    n: "long long" = "__bind__: m_n"
    def __init__(self, mean: "double", n: "long long"):
        pass

@lib
class Stats:
    pointed: "Summary" = "__bind__: m_other"
    def by_value(self) -> "Summary":
        pass
    def owned(self) -> "Summary":
        pass
    def owned_none(self) -> "Summary":
        pass
    def self_ptr(self) -> "Stats":
        pass
    def inner(self) -> "Summary":
        pass
    def inner_ref(self) -> "Summary":
        pass
    def other(self) -> "Summary":
        pass
    def null_ptr(self) -> "Summary":
        pass
    def point_at(self, s: "Summary"):
        pass
    def by_val(self, s: "Summary") -> "double":
        pass
    def by_cref(self, s: "Summary") -> "double":
        pass
    def by_ref(self, s: "Summary") -> "double":
        pass
    def by_ptr(self, s: "Summary") -> "double":
        pass

@vemo.func(include="stats.h")
def live() -> "long long":
    """
    return Counts::made - Counts::gone;
    """

@vemo.func
def make(mean: float) -> "Summary":
    """
    return Summary(mean, 1);
    """

@vemo.func
def make_owned(mean: float) -> "std::unique_ptr<Summary>":
    """
    return std::make_unique<Summary>(mean, 2);
    """

@vemo.func
def loose() -> "Summary*":
    """
    static Summary kept(4.0, 4);
    return &kept;
    """

@vemo.func
def loose_ref() -> "const Summary&":
    """
    static Summary kept(5.0, 5);
    return kept;
    """

@vemo.func
def copy_in(s: "Summary") -> float:
    """
    return s.m_mean;
    """

@vemo.func
def read(s: "const Summary&") -> float:
    """
    return s.m_mean;
    """

@vemo.func
def bump(s: "Summary&") -> float:
    """
    return s.m_mean += 1;
    """

@vemo.func
def maybe(s: "Summary*") -> float:
    """
    return s ? s->m_mean : -1;
    """
'''

CHECKS = '''
import gc, json, sys
from stats import *

out = {}
st = Stats()
v = st.by_value()
out["value"] = [type(v).__name__, v.mean, v.n]
u = st.owned()
out["unique"] = [type(u).__name__, u.mean, st.owned_none()]
out["this"] = st.self_ptr() is st
base = sys.getrefcount(st)
inner = st.inner()
out["into owner"] = [inner.mean, st.inner() is inner, st.inner_ref() is inner,
                     sys.getrefcount(st) - base]
inner.mean = 2.5
out["view writes owner"] = st.by_value().mean
del inner
out["view gone"] = sys.getrefcount(st) - base
gc.collect()
s2 = Stats()
view = s2.inner()
del s2
gc.collect()
[Summary(9.0, 9) for i in range(64)]
out["view keeps owner"] = view.mean
del view
other = Summary(7.0, 1)
st.point_at(other)
out["other instance"] = [st.other() is other, st.null_ptr()]
gc.collect()
natives = live()
gc.disable()
ring = Stats()
ring.pointed = ring.inner()  # keeps the view, which holds ring: a cycle through the owner
del ring
held = live() - natives
gc.enable()
gc.collect()
out["owner cycle"] = [held, live() - natives]
out["functions"] = [type(make(1.5)).__name__, make(1.5).mean, make_owned(2.5).mean, loose(),
                    loose_ref().mean, loose_ref() is loose_ref()]

def errors(*calls):
    found = []
    for call in calls:
        try:
            call()
            found.append(None)
        except TypeError as e:
            found.append(str(e))
    return found

s = Summary(2.0, 1)
out["method params"] = [st.by_val(s), st.by_cref(s), st.by_ref(s), s.mean, st.by_ptr(s),
                        st.by_ptr(None)]
out["method param errors"] = errors(lambda: st.by_ref(None), lambda: st.by_val(st),
                                    lambda: st.by_ptr(1))
s = Summary(2.0, 1)
out["function params"] = [copy_in(s), read(s), bump(s), s.mean, maybe(s), maybe(None)]
out["function param errors"] = errors(lambda: read(None), lambda: copy_in(Stats()),
                                      lambda: bump(3))

def growth(call, n=100000):
    gc.collect()
    natives, objects, refs = live(), len(gc.get_objects()), sys.getrefcount(st)
    for i in range(n):
        call()
    gc.collect()
    return [live() - natives, len(gc.get_objects()) - objects, sys.getrefcount(st) - refs]

kinds = {"value": st.by_value, "unique_ptr": st.owned, "this": st.self_ptr,
         "into owner": st.inner, "other instance": st.other, "reference": st.inner_ref,
         "owner dies first": lambda: Stats().inner(), "function value": lambda: make(1.0),
         "param by value": lambda: st.by_val(other)}
out["growth"] = {kind: growth(call) for kind, call in kinds.items()}
del v, u, s, other, st, kinds
gc.collect()
out["all destroyed"] = live()
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    folder = tmp_path_factory.mktemp("stats")
    (folder / "stats.h").write_text(STATS_H)
    (folder / "stats.py").write_text(textwrap.dedent(STATS_PY))
    proc = run_script(folder, CHECKS, name="checks.py")
    return json.loads(proc.stdout.splitlines()[-1])


def test_owned_results_are_new_instances(results):
    assert results["value"] == ["Summary", 3.0, 2]
    assert results["unique"] == ["Summary", 3.0, None]
    assert results["functions"][:3] == ["Summary", 1.5, 2.5]


def test_pointer_results_find_their_instance_or_view_the_owner(results):
    assert results["this"] is True
    # a view of the owner's member: one instance while it lives, holding one reference to the owner
    assert results["into owner"] == [1.5, True, True, 1]
    assert results["view writes owner"] == 5.0
    assert results["view gone"] == 0
    assert results["view keeps owner"] == 1.5
    assert results["other instance"] == [True, None]
    # an instance that keeps a view of its own object is collected with it
    assert results["owner cycle"] == [2, 0]
    # outside a method a loose pointer is None, a loose reference a copy
    assert results["functions"][3:] == [None, 5.0, False]


def test_parameters_take_instances_by_value_reference_and_pointer(results):
    assert results["method params"] == [2.0, 2.0, 3.0, 3.0, 3.0, -1]
    assert results["function params"] == [2.0, 2.0, 3.0, 3.0, 3.0, -1]
    method_errors = results["method param errors"]
    assert "expected Summary, got None" in method_errors[0]
    assert all("must be Summary" in e for e in method_errors[1:])
    function_errors = results["function param errors"]
    assert "expected Summary, got None" in function_errors[0]
    assert "expected Summary, got stats.Stats" in function_errors[1]
    assert "expected Summary, got int" in function_errors[2]


def test_every_native_object_is_destroyed_once_and_nothing_grows(results):
    for kind, growth in results["growth"].items():
        assert growth == [0, 0, 0], kind
    assert results["all destroyed"] == 2  # the two static objects of loose() and loose_ref()
