# What help(), inspect and weakref see of decorated functions, bound classes and their members, and
# the Python type of bool results.
import json
import textwrap

HEADER = """
#pragma once
#include <string>
class Meter {
public:
    Meter(std::string label = "m") : m_label(label) {}
    long long m_count = 0;
    std::string m_label;
    double total = 0;
    double gettotal() { return total; }
    void settotal(double v) { total = v; }
    void push(double x, int times) { m_count += times; total += x * times; }
    bool empty() { return m_count == 0; }
};
class Bare {
public:
    int m_x = 1;
};
"""

MODULE = '''
import vemo

@vemo.func(lang="cpp")
def add(a: int, b: "long long" = 2) -> int:
    """
    return a + b;
    """

@vemo.func
def positive(a: int) -> bool:
    """
    return a > 0;
    """

@vemo.func
def signs(a: int) -> "std::vector<bool>":
    """
    return std::vector<bool>{a > 0, a < 0};
    """

@vemo.func
def table(a: int) -> "std::map<std::string, std::tuple<bool, int>>":
    """
    return {{"pos", {a > 0, a}}, {"neg", {a < 0, -a}}};
    """

@vemo.object(include="meter.h")
class Meter:
    """Counts what is pushed."""
    count: "long long" = "__bind__: m_count"
    total: "double"
    def __init__(self, label: str = "m"):
        pass
    def push(self, x: "double", times: int = 1):
        pass
    def empty(self) -> bool:
        pass

@vemo.object(include="meter.h")
class Bare:
    x: int = "__bind__: m_x"
'''


def run_in_package(tmp_path, script, body):
    """Writes the module and header into tmp_path/pkg, runs body (which imports pkg.meters) and
    returns the JSON it prints last."""
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "meter.h").write_text(HEADER)
    (pkg / "meters.py").write_text(MODULE)
    proc = script(textwrap.dedent(body))
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_functions_classes_and_methods_show_their_python_face(tmp_path, script):
    out = run_in_package(tmp_path, script, """
        import inspect, json, pydoc, sys
        from pkg import meters
        from pkg.meters import add, Meter, Bare
        m = Meter("a")
        m.push(2.0, 3)
        class Derived(Meter):
            def __init__(self, a, b=1):
                super().__init__("d")
        class Plain(Meter):
            pass
        text = lambda obj: pydoc.render_doc(obj, renderer=pydoc.plaintext)
        print(json.dumps({
            "func": [add(1), add.__name__, add.__qualname__, add.__module__, add.__doc__,
                     str(inspect.signature(add)), add.__wrapped__.__name__, repr(add),
                     inspect.isroutine(add), inspect.getmodule(add) is meters,
                     repr(add.__annotations__)],
            "func_help": text(add), "module_help": text(meters),
            "class": [Meter.__name__, Meter.__qualname__, Meter.__module__, Meter.__doc__,
                      Bare.__doc__, str(inspect.signature(Meter)), str(inspect.signature(Bare)),
                      repr(m), type(Meter) is type, str(inspect.signature(Derived)),
                      str(inspect.signature(Plain))],
            "methods": [Meter.push.__name__, Meter.push.__qualname__, Meter.push.__doc__,
                        str(inspect.signature(Meter.push)), str(inspect.signature(m.push)),
                        str(inspect.signature(Meter.empty)), repr(Meter.push),
                        Meter.push.__objclass__ is Meter, Meter.count.__doc__, Meter.total.__doc__],
            "class_help": text(Meter),
            "instance": [m.count, m.total, m.empty()],
        }))
    """)
    assert out["func"] == [3, "add", "add", "pkg.meters",
                           "Native code of add, built by vemo.func from its C++ body.",
                           "(a: int, b: 'long long' = 2) -> int", "add",
                           out["func"][7], True, True,
                           "{'a': <class 'int'>, 'b': 'long long', 'return': <class 'int'>}"]
    assert out["func"][7].startswith("<vemo function add at 0x")
    assert "add(a: int, b: 'long long' = 2) -> int\n    Native code of add" in out["func_help"]
    # help(module) lists the functions with their parameters and the class with its members.
    assert "FUNCTIONS\n    add(a: int, b: 'long long' = 2) -> int" in out["module_help"]
    assert "positive(a: int) -> bool" in out["module_help"]
    assert "class Meter(builtins.object)" in out["module_help"]

    assert out["class"][:8] == [
        "Meter", "Meter", "pkg.meters", "Counts what is pushed.",
        "Native C++ class Bare, bound by vemo.object.", "(label: str = 'm')", "()",
        out["class"][7]]
    assert out["class"][7].startswith("<pkg.meters.Meter object at 0x")
    # A subclass with its own __init__ shows that one; one without shows the bound class's.
    assert out["class"][8:] == [True, "(a, b=1)", "(label: str = 'm')"]

    assert out["methods"] == [
        "push", "Meter.push", "Native method Meter::push, bound by vemo.object.",
        "(self, x: 'double', times: int = 1)", "(x: 'double', times: int = 1)", "(self) -> bool",
        "<vemo method Meter.push>", True, "count: long long, the native field m_count",
        "total: double, read by gettotal() and written by settotal(value)"]
    help_text = out["class_help"]
    for line in ["class Meter(builtins.object)", " |  Meter(label: str = 'm')",
                 " |  Counts what is pushed.", " |  push(self, x: 'double', times: int = 1)",
                 " |  empty(self) -> bool", " |      Native method Meter::push",
                 " |  count\n |      count: long long, the native field m_count"]:
        assert line in help_text, (line, help_text)
    assert out["instance"] == [3, 6.0, False]


def test_bool_results_are_python_bools(tmp_path, script):
    out = run_in_package(tmp_path, script, """
        import json
        from pkg.meters import positive, signs, table, Meter
        values = [positive(3), positive(-3), signs(2), signs(-2), table(5),
                  Meter().empty()]
        types = [type(positive(1)).__name__, type(signs(1)[0]).__name__,
                 type(table(1)["pos"][0]).__name__, type(Meter().empty()).__name__]
        print(json.dumps([values, types]))
    """)
    values, types = out
    assert values == [True, False, [True, False], [False, True],
                      {"neg": [False, -5], "pos": [True, 5]}, True]
    assert types == ["bool"] * 4


def test_weak_references_and_releases(tmp_path, script):
    out = run_in_package(tmp_path, script, """
        import gc, json, sys, weakref
        from pkg.meters import add, Meter
        class Sub(Meter):
            pass
        calls = []
        report = {}
        for cls in (Meter, Sub):
            obj = cls("w")
            ref = weakref.ref(obj, lambda r: calls.append(cls.__name__))
            proxy = weakref.proxy(obj)
            alive = ref() is obj and proxy.count == 0
            del obj
            gc.collect()
            report[cls.__name__] = [alive, ref() is None]
        # A dead referent leaves every instance of the class released.
        values = weakref.WeakValueDictionary()
        keep = [Meter(str(i)) for i in range(5)]
        for i, m in enumerate(keep):
            values[i] = m
        del m
        before = sys.getrefcount(keep[0])
        del keep[1:]
        gc.collect()
        report["dict"] = [sorted(values.keys()), sys.getrefcount(keep[0]) == before]
        # The function proxy takes weak references too, and calls keep counts balanced.
        fref = weakref.ref(add)
        refs = sys.getrefcount(add)
        for _ in range(100):
            add(1, 2)
            add(a=1)
        report["func"] = [fref() is add, sys.getrefcount(add) == refs]
        # A proxy no one holds any more is freed, its wrapped function with it.
        import vemo
        def twice(x: int) -> int:
            '''
            return 2 * x;
            '''
        proxy = vemo.func(twice)
        gone = [weakref.ref(proxy), weakref.ref(twice)]
        result = proxy(4)
        del proxy, twice
        gc.collect()
        report["freed"] = [result, [r() is None for r in gone]]
        report["calls"] = calls
        print(json.dumps(report))
    """)
    assert out["Meter"] == [True, True] and out["Sub"] == [True, True]
    assert out["calls"] == ["Meter", "Sub"]
    assert out["dict"] == [[0], True]
    assert out["func"] == [True, True]
    assert out["freed"] == [8, [True, True]]
