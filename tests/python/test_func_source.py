# Decorated sources as users write them: any header Python accepts, module names that are not C++
# names, and compiler diagnostics that point at the Python file.

from conftest import run, write

HEADERS = '''
import importlib, sys
import vemo
sys.path.insert(0, __import__("os").path.dirname(__file__))
other = importlib.import_module("2fast")
import case, my_mod  # my_mod's C++ name is that of my-mod too

@vemo.func(lang="cpp")
def greet(name: str) -> "std::string":
    """
    return "hello " + name;
    """

@vemo.func(lang="cpp", note="def fake(x):", flags=(1, 2))
def pick(a: int = max(1, 2),
         t=(1, 2),  # a tuple, then a string holding a comma and a colon
         s: str = "x, y: z",
         ) -> "std::string":
    \'\'\'
    return s + std::to_string(a);
    \'\'\'

@vemo.func()
def new(x: "long long", y: "const std::string&" = "ab") -> "unsigned long":
    """
    return (unsigned long)(x + (long long)y.size());
    """

@vemo.func()
def sumf(a: 'double', /, b: float = 0.5, *, scale: "double" = 2) -> float: """return (a+b)*scale;"""

@vemo.func()
def nothing(x) -> None:
    """
    return Tavlo::None();
    """

@vemo.func()
def count(words: "std::vector<std::string>",
          weights: "std::map<std::string, int>" = {"a": 10}) -> "std::map<std::string, int>":
    """
    std::map<std::string, int> out;
    for (auto& w : words) out[w] += weights.count(w) ? weights.at(w) : 1;
    return out;
    """

@vemo.func()
def total(v: "std::vector<double>") -> "std::pair<double, std::size_t>":
    """
    double sum = 0;
    for (double x : v) sum += x;
    return {sum, v.size()};
    """

print(greet("py"), pick(), pick(7, s="q"), new(40), new(1, "abcd"), sumf(1), sumf(1, 1, scale=3),
      nothing(1))
print(other.twice(21), case.neg(5), my_mod.neg(6))
import numpy
print(sorted(count(["a", "b", "a"]).items()), count(("b",), {"b": 3}), total(numpy.arange(5.0)),
      total([0.5, 1.5]))
'''

FAST = '''
import vemo

@vemo.func()
def twice(x: int) -> int:
    """
    return 2 * x;
    """
'''

CASE = '''
import vemo


@vemo.func()
def neg(x: int) -> int:
    """
    return -x;
    """
'''


def test_headers_and_module_names_compile_and_run(tmp_path):
    write(tmp_path / "2fast.py", FAST)
    write(tmp_path / "case.py", CASE)
    write(tmp_path / "my_mod.py", CASE)
    main = write(tmp_path / "my-mod.py", HEADERS)
    proc = run(main)
    lines = [line for line in proc.stdout.splitlines() if not line.startswith("Tavlo")]
    assert lines == ["hello py x, y: z2 q7 42 5 3.0 6.0 None", "42 -5 -6",
                     "[('a', 20), ('b', 1)] {'b': 3} (10.0, 5) (2.0, 2)"]
    # One library holds the three modules; the files keep the Python names.
    src = sorted(p.name for p in (tmp_path / "_jit_" / "src").iterdir())
    assert "my-mod.stub.cpp" in src and "2fast.cpp" in src and "case.cpp" in src
    assert run(main).stdout.splitlines() == lines  # the next run finds every module's stubs


def failing_build(tmp_path, body_lines, header="def f(x: int) -> int:"):
    """Runs a script whose function f has the given body lines; returns (process, line of each)."""
    source = ["import vemo", "", "@vemo.func()", header, '    """']
    first = len(source) + 1
    source += ["    " + line for line in body_lines] + ['    """', "", "print(f(1))"]
    path = tmp_path / "faulty.py"
    path.write_text("\n".join(source) + "\n")
    return run(path, check=False), first


def test_missing_return_is_a_compile_error(tmp_path):
    proc, first = failing_build(tmp_path, ["int y = x * 2;", "if (y > 0) return y;"])
    assert proc.returncode != 0
    assert "CompileError" in proc.stderr
    # Reported at the function's closing brace, which follows the body in the generated file.
    assert "In function 'int faulty::f(int)'" in proc.stderr.replace("\u2018", "'").replace(
        "\u2019", "'"), proc.stderr
    assert "control reaches end of non-void function" in proc.stderr


def test_compile_errors_name_the_python_file_and_line(tmp_path):
    proc, first = failing_build(tmp_path, ["int y = x;", "", "return y + undeclared_name;",
                                           "return y.nothing;"])
    assert proc.returncode != 0
    assert "CompileError" in proc.stderr
    assert f"faulty.py:{first + 2}:" in proc.stderr and "undeclared_name" in proc.stderr
    assert f"faulty.py:{first + 3}:" in proc.stderr
    # A fault outside the body (an unknown parameter type) is reported in the generated file.
    proc, _ = failing_build(tmp_path, ["return 1;"], header='def f(x: "NoSuchType") -> int:')
    assert proc.returncode != 0 and "faulty.cpp:" in proc.stderr and "NoSuchType" in proc.stderr


def test_warnings_are_shown_with_the_build_output(tmp_path):
    proc, first = failing_build(tmp_path, ["#warning look here", "return x + 1;"])
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert f"faulty.py:{first}:" in out and "look here" in out
    assert out.index("look here") < out.index("Tavlo finished Building")
    assert out.splitlines()[-1] == "2"
    assert run(tmp_path / "faulty.py").stdout.splitlines() == ["2"]  # no build, no warning
