# Nanoseconds per operation on one C++ class bound three ways: vemo.object, pybind11 (built here
# from the same header) and, for reference, a plain Python class with the same members. Needs
# pybind11 (installed by `make bench`).
import os
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import timeit

import pybind11

NUMBER = 200_000

HEADER = '''
#pragma once
class Vec2 {
public:
    double m_x = 0, m_y = 0;
    Vec2() {}
    Vec2(double x, double y) : m_x(x), m_y(y) {}
    double mix(double a, double b) { return m_x * a + m_y * b; }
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

class PyVec2:
    def __init__(self, x, y):
        self.x, self.y = x, y
    def mix(self, a, b):
        return self.x * a + self.y * b
'''

PYBIND_MODULE = '''
#include <pybind11/pybind11.h>
#include "vec2.h"
namespace py = pybind11;
PYBIND11_MODULE(pbvec2, m) {
    py::class_<Vec2>(m, "Vec2")
        .def(py::init<double, double>())
        .def_readwrite("x", &Vec2::m_x)
        .def("mix", &Vec2::mix);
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


def main():
    folder = tempfile.mkdtemp(prefix="vemo_bench_class_")
    for name, text in (("vec2.h", HEADER), ("benchclass.py", VEMO_MODULE),
                       ("pbvec2.cpp", PYBIND_MODULE)):
        with open(os.path.join(folder, name), "w") as f:
            f.write(textwrap.dedent(text))
    build_pybind(folder)
    sys.path.insert(0, folder)
    import benchclass
    import pbvec2

    benchclass.Vec2(0.0, 0.0)  # the first instance builds the library
    kinds = {"vemo": benchclass.Vec2, "pybind11": pbvec2.Vec2, "python": benchclass.PyVec2}
    operations = [("create and release", "C(1.0, 2.0)"),
                  ("read property", "v.x"),
                  ("write property", "v.x = 1.5"),
                  ("method(double, double)", "v.mix(1.0, 2.0)")]
    print(f"{'operation':24} {'vemo':>8} {'pybind11':>9} {'python':>8} {'vemo/pybind11':>14}")
    for label, stmt in operations:
        times = {}
        for kind, cls in kinds.items():
            times[kind] = ns_per_op(stmt, {"C": cls, "v": cls(1.0, 2.0)})
        print(f"{label:24} {times['vemo']:8.1f} {times['pybind11']:9.1f} {times['python']:8.1f} "
              f"{times['vemo'] / times['pybind11']:14.2f}")
    print("(ns per operation, best of 5 runs; a ratio at or below 1.00 meets the target)")


if __name__ == "__main__":
    main()
