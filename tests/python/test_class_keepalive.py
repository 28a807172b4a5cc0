# Class-typed properties keep the instance they point to alive, and release it when overwritten or
# when their owner goes; cycles through them are collected.
import json
import textwrap

import pytest

from conftest import run_script

TREE_H = r'''
#pragma once
#include <stdexcept>

class Leaf {
public:
    inline static int alive = 0;
    long long m_value = 0;
    Leaf() { alive++; }
    Leaf(long long v) : m_value(v) { alive++; }
    ~Leaf() { m_value = -999; alive--; }
};

class Node {
public:
    inline static int alive = 0;
    inline static long long lastSeen = 0;  // what the last destroyed node's target held
    Leaf* m_ref = nullptr;
    Leaf* m_spare = nullptr;
    Node* m_next = nullptr;
    Node() { alive++; }
    ~Node() {
        if (m_ref) lastSeen = m_ref->m_value;
        alive--;
    }
    long long use_ref() { return m_ref ? m_ref->m_value : -1; }
    long long use_spare() { return m_spare ? m_spare->m_value : -1; }
    Leaf* getspare() { return m_spare; }
    void setspare(Leaf* l) {
        m_spare = l;
        if (l && l->m_value < 0) throw std::invalid_argument("negative leaf");
    }
    long long leaves() { return Leaf::alive; }
    long long nodes() { return alive; }
    long long last_seen() { return lastSeen; }
};
'''

TREE_PY = '''
import vemo

tree = vemo.object(include="tree.h")

@tree
class Leaf:
    value: "long long" = "__bind__: m_value"
    def __init__(self, v: "long long"):
        pass

@tree
class Node:
    ref: "Leaf" = "__bind__: m_ref"
    spare: "Leaf"
    next: "Node" = "__bind__: m_next"
    def use_ref(self) -> "long long":
        pass
    def use_spare(self) -> "long long":
        pass
    def leaves(self) -> "long long":
        pass
    def nodes(self) -> "long long":
        pass
    def last_seen(self) -> "long long":
        pass
'''

CHECKS = '''
import gc, json, sys
from tree import Leaf, Node

probe = Node()
out = {}

def churn():
    gc.collect()
    return [Leaf(1000 + i) for i in range(64)]  # reuses the memory of anything freed

n = Node()
n.ref = Leaf(5)
junk = churn()
out["temporary kept"] = (n.use_ref(), n.ref.value)
del junk

class SubNode(Node):
    pass

s = SubNode()
s.ref = Leaf(4)
junk = churn()
out["subclass owner"] = s.use_ref()
del s, junk
gc.collect()

leaf, other = Leaf(1), Leaf(2)
base = sys.getrefcount(leaf)
n.ref = leaf
held = sys.getrefcount(leaf) - base
n.ref = other
replaced = sys.getrefcount(leaf) - base
n.ref = None
out["overwrite"] = (held, replaced, sys.getrefcount(other) - base, n.use_ref(), n.ref)
n.ref = Leaf(6)
out["overwrite frees"] = (probe.leaves(), (setattr(n, "ref", None), probe.leaves())[1])

owner = Node()
owner.ref = leaf
del owner
out["owner death"] = sys.getrefcount(leaf) - base

owner = Node()
owner.ref = Leaf(7)
del owner
out["native first"] = (probe.last_seen(), probe.leaves())

n.spare = Leaf(8)
try:
    n.spare = Leaf(-3)   # stores the pointer, then throws
    thrown = None
except RuntimeError as e:
    thrown = str(e)
junk = churn()
out["setter throws"] = (thrown is not None, n.use_spare(), probe.leaves() - len(junk))
n.spare = None
del junk
out["setter throws then none"] = probe.leaves()

a, b = Node(), Node()
before = (sys.getrefcount(leaf), sys.getrefcount(other), sys.getrefcount(a))
for i in range(1000):
    a.ref = leaf
    a.ref = other
    a.ref = None
    a.next = b
    b.next = a
    a.next = a
    a.next = None
    b.next = None
out["balanced"] = before == (sys.getrefcount(leaf), sys.getrefcount(other), sys.getrefcount(a))

gc.disable()
nodes = probe.nodes()  # a and b among them
me = Node()
me.next = me          # needs no collection: an instance does not keep itself
del me
after_self = probe.nodes() - nodes
a.next, b.next = b, a
a.ref = Leaf(9)
del a, b
after_cycle = probe.nodes() - nodes
gc.enable()
gc.collect()
out["cycles"] = (after_self, after_cycle, probe.nodes() - nodes, probe.leaves())

plain, holder = Node(), Node()
holder.ref = Leaf(3)
out["tracked"] = [gc.is_tracked(plain), gc.is_tracked(holder), gc.is_tracked(SubNode())]
del plain, holder

before = probe.nodes()
head = cur = Node()
for i in range(200000):
    cur.next = Node()
    cur = cur.next
del head, cur
out["long chain"] = probe.nodes() - before
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tree")
    (folder / "tree.h").write_text(TREE_H)
    (folder / "tree.py").write_text(textwrap.dedent(TREE_PY))
    proc = run_script(folder, CHECKS, name="checks.py")
    return json.loads(proc.stdout.splitlines()[-1])


def test_a_property_keeps_its_target_alive(results):
    assert results["temporary kept"] == [5, 5]
    assert results["subclass owner"] == 4
    # the native destructor runs while the target it points to is still alive
    assert results["native first"][0] == 7


def test_overwriting_or_losing_the_owner_releases_the_target(results):
    assert results["overwrite"] == [1, 0, 0, -1, None]
    assert results["overwrite frees"] == [3, 2]  # leaf, other and the Leaf(6) target, then 2
    assert results["owner death"] == 0
    assert results["native first"][1] == 2
    assert results["balanced"] is True


def test_a_failed_setter_keeps_both_targets_until_the_next_set(results):
    thrown, value, leaves = results["setter throws"]
    assert thrown and value == -3
    assert leaves == 4  # leaf, other, Leaf(8) and Leaf(-3)
    assert results["setter throws then none"] == 2


def test_cycles_are_collected_and_long_chains_released(results):
    # a self-reference is released at once, a cycle by the collector, with the leaf it kept
    assert results["cycles"] == [0, 0, -2, 2]
    # the collector tracks an instance once it holds another; a subclass's always
    assert results["tracked"] == [False, True, True]
    assert results["long chain"] == 0
