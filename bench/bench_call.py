# Nanoseconds per call: a vemo function, a plain Python function, and the same C function via ctypes.
import ctypes
import os
import subprocess
import sys
import tempfile
import textwrap
import timeit

CALLS = 1_000_000

MODULE = '''
import vemo

@vemo.func()
def add(a: int, b: int) -> int:
    """
    return a + b;
    """

def py_add(a, b):
    return a + b
'''


def per_call_ns(func, *args):
    timer = timeit.Timer(lambda: func(*args))
    best = min(timer.repeat(repeat=5, number=CALLS // 5))
    return best / (CALLS // 5) * 1e9


def empty_lambda_ns():
    return per_call_ns(lambda: None)


def main():
    folder = tempfile.mkdtemp(prefix="vemo_bench_")
    with open(os.path.join(folder, "benchmod.py"), "w") as f:
        f.write(textwrap.dedent(MODULE))
    with open(os.path.join(folder, "cadd.c"), "w") as f:
        f.write("int add(int a, int b) { return a + b; }\n")
    subprocess.run(["gcc", "-O2", "-shared", "-fPIC", "-o", os.path.join(folder, "libcadd.so"),
                    os.path.join(folder, "cadd.c")], check=True)
    sys.path.insert(0, folder)
    import benchmod

    benchmod.add(1, 2)  # builds the library on the first call
    cadd = ctypes.CDLL(os.path.join(folder, "libcadd.so")).add
    cadd.argtypes = (ctypes.c_int, ctypes.c_int)
    cadd.restype = ctypes.c_int

    overhead = empty_lambda_ns()
    rows = [("vemo.func add(1, 2)", per_call_ns(benchmod.add, 1, 2)),
            ("vemo.func add(a=1, b=2)", per_call_ns(lambda: benchmod.add(a=1, b=2))),
            ("python add(1, 2)", per_call_ns(benchmod.py_add, 1, 2)),
            ("ctypes add(1, 2)", per_call_ns(cadd, 1, 2))]
    print(f"{'call':28} {'ns/call':>9} {'minus loop':>11}")
    for name, ns in rows:
        print(f"{name:28} {ns:9.1f} {ns - overhead:11.1f}")
    print(f"(loop overhead of timing a lambda: {overhead:.1f} ns)")


if __name__ == "__main__":
    main()
