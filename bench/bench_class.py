# Nanoseconds per operation on one C++ class bound four ways: vemo.object, nanobind and pybind11
# (both built here from the same header) and, for reference, a plain Python class with the same
# members; then vemo beside nanobind again, in alternating rounds. Needs nanobind and pybind11
# (installed by `make bench`).
import os
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import timeit

import pybind11

from nanobind_ref import build_nanobind

NUMBER = 200_000

HEADER = '''
#pragma once
class Vec2 {
public:
    double m_x = 0, m_y = 0;
    Vec2() {}
    Vec2(double x, double y) : m_x(x), m_y(y) {}
    double mix(double a, double b) { return m_x * a + m_y * b; }
    Vec2 scaled(double k) { return Vec2(m_x * k, m_y * k); }
};
'''

VEMO_MODULE = '''
import vemo

@vemo.object(include="vec2.h")
class Vec2:
    x: "double" = "__bind__: m_x"
    def __init__(self, x: "double", y: "double"):
        pass
    def mix(self, a: "double", b: "double") -> "double":
        pass
    def scaled(self, k: "double") -> "Vec2":
        pass

class PyVec2:
    def __init__(self, x, y):
        self.x, self.y = x, y
    def mix(self, a, b):
        return self.x * a + self.y * b
    def scaled(self, k):
        return PyVec2(self.x * k, self.y * k)
'''

PYBIND_MODULE = '''
#include <pybind11/pybind11.h>
#include "vec2.h"
namespace py = pybind11;
PYBIND11_MODULE(pbvec2, m) {
    py::class_<Vec2>(m, "Vec2")
        .def(py::init<double, double>())
        .def_readwrite("x", &Vec2::m_x)
        .def("mix", &Vec2::mix)
        .def("scaled", &Vec2::scaled);
}
'''

NANOBIND_MODULE = '''
#include <nanobind/nanobind.h>
#include "vec2.h"
namespace nb = nanobind;
NB_MODULE(nbvec2, m) {
    nb::class_<Vec2>(m, "Vec2")
        .def(nb::init<double, double>())
        .def_rw("x", &Vec2::m_x)
        .def("mix", &Vec2::mix)
        .def("scaled", &Vec2::scaled);
}
'''


def build_pybind(folder):
    out = os.path.join(folder, "pbvec2" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(["g++", "-O3", "-shared", "-fPIC", "-std=c++17", "-I", pybind11.get_include(),
                    "-I", sysconfig.get_paths()["include"], "-I", folder,
                    os.path.join(folder, "pbvec2.cpp"), "-o", out], check=True)


def ns_per_op(stmt, namespace):
    timer = timeit.Timer(stmt, globals=namespace)
    return min(timer.repeat(repeat=5, number=NUMBER)) / NUMBER * 1e9


def pair_ns(stmt, mine, reference, rounds=15):
    """Nanoseconds per operation of stmt on two classes, best of rounds that alternate between them
    (and an empty statement, whose cost is subtracted) so that both see the same load."""
    timers = [timeit.Timer(stmt, globals={"C": cls, "v": cls(1.0, 2.0)}) for cls in (mine, reference)]
    timers.append(timeit.Timer("pass"))
    best = [float("inf")] * 3
    for _ in range(rounds):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number=NUMBER) / NUMBER)
    return (best[0] - best[2]) * 1e9, (best[1] - best[2]) * 1e9


def bench_against_nanobind(mine):
    import nbvec2
    operations = [("create and release", "C(1.0, 2.0)"),
                  ("method(double, double)", "v.mix(1.0, 2.0)"),
                  ("read a double property", "v.x"),
                  ("write a double property", "v.x = 1.5"),
                  ("method -> object by value", "v.scaled(2.0)")]
    print()
    print(f"{'operation':24} {'vemo':>8} {'nanobind':>9} {'ratio':>7}  target")
    for label, stmt in operations:
        mine_ns, ref_ns = pair_ns(stmt, mine, nbvec2.Vec2)
        print(f"{label:24} {mine_ns:8.1f} {ref_ns:9.1f} {mine_ns / ref_ns:7.2f}  <= 1.0")
    print("(ns per operation with an empty statement subtracted, best of alternating rounds)")


def main():
    folder = tempfile.mkdtemp(prefix="vemo_bench_class_")
    for name, text in (("vec2.h", HEADER), ("benchclass.py", VEMO_MODULE),
                       ("pbvec2.cpp", PYBIND_MODULE)):
        with open(os.path.join(folder, name), "w") as f:
            f.write(textwrap.dedent(text))
    build_pybind(folder)
    build_nanobind(folder, "nbvec2", textwrap.dedent(NANOBIND_MODULE), [folder])
    sys.path.insert(0, folder)
    import benchclass
    import nbvec2
    import pbvec2

    benchclass.Vec2(0.0, 0.0)  # the first instance builds the library
    kinds = {"vemo": benchclass.Vec2, "nanobind": nbvec2.Vec2, "pybind11": pbvec2.Vec2,
             "python": benchclass.PyVec2}
    operations = [("create and release", "C(1.0, 2.0)"),
                  ("read property", "v.x"),
                  ("write property", "v.x = 1.5"),
                  ("method(double, double)", "v.mix(1.0, 2.0)"),
                  ("method -> object by value", "v.scaled(2.0)")]
    print(f"{'operation':26} {'vemo':>8} {'nanobind':>9} {'pybind11':>9} {'python':>8} "
          f"{'vemo/nanobind':>14} {'vemo/pybind11':>14}")
    for label, stmt in operations:
        times = {}
        for kind, cls in kinds.items():
            times[kind] = ns_per_op(stmt, {"C": cls, "v": cls(1.0, 2.0)})
        print(f"{label:26} {times['vemo']:8.1f} {times['nanobind']:9.1f} {times['pybind11']:9.1f} "
              f"{times['python']:8.1f} {times['vemo'] / times['nanobind']:14.2f} "
              f"{times['vemo'] / times['pybind11']:14.2f}")
    print("(ns per operation, best of 5 runs; a vemo/nanobind ratio at or below 1.00 meets the "
          "target)")
    bench_against_nanobind(benchclass.Vec2)


if __name__ == "__main__":
    main()
