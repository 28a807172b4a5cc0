# Builds a nanobind extension module for the benchmarks to measure vemo against, through the CMake
# configuration nanobind ships (installed by `make bench`).
import os
import subprocess
import sys

CMAKE_LISTS = """
cmake_minimum_required(VERSION 3.18)
project(nanobind_reference LANGUAGES CXX)
find_package(Python COMPONENTS Interpreter Development.Module REQUIRED)
find_package(nanobind CONFIG REQUIRED)
nanobind_add_module({name} NOMINSIZE {name}.cpp)
target_include_directories({name} PRIVATE {includes})
"""


def build_nanobind(folder, name, source, include_dirs=()):
    """Compiles source (C++ text defining NB_MODULE(name, m)) in a folder of its own under folder,
    optimised like a release build (-O3, not nanobind's default of optimising for size), and puts
    the module file into folder, where `import name` finds it."""
    work = os.path.join(folder, "nanobind_" + name)
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, name + ".cpp"), "w") as f:
        f.write(source)
    includes = " ".join('"%s"' % os.path.abspath(d) for d in include_dirs)
    with open(os.path.join(work, "CMakeLists.txt"), "w") as f:
        f.write(CMAKE_LISTS.format(name=name, includes=includes))
    cmake_dir = subprocess.run([sys.executable, "-m", "nanobind", "--cmake_dir"], check=True,
                               capture_output=True, text=True).stdout.strip()
    build = os.path.join(work, "build")
    subprocess.run(["cmake", "-S", work, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DPython_EXECUTABLE=" + sys.executable, "-Dnanobind_DIR=" + cmake_dir,
                    "-DCMAKE_LIBRARY_OUTPUT_DIRECTORY=" + os.path.abspath(folder)],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build], check=True, stdout=subprocess.DEVNULL)
