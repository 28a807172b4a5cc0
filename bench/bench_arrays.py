# NumPy kernels: a Mandelbrot kernel on a 2-D array through Tavlo::Array against the same through
# the raw data pointer and against numba; two threads running a kernel without the interpreter lock
# against one; the call cost of an array parameter against a Tavlo::Object one.
import os
import sys
import tempfile
import textwrap
import threading
import time
import timeit

import numpy as np

WIDTH, HEIGHT, ITERATIONS = 800, 600, 200

MODULE = r'''
import vemo

@vemo.func
def mandel_array(out: "Tavlo::Array<double, 2>", maxit: int) -> int:
    """
    long long h = out.shape(0), w = out.shape(1);
    for (long long i = 0; i < h; i++) {
        double ci = -1.2 + 2.4 * i / h;
        for (long long j = 0; j < w; j++) {
            double cr = -2.0 + 3.0 * j / w, zr = 0, zi = 0;
            int n = 0;
            while (n < maxit && zr * zr + zi * zi < 4.0) {
                double t = zr * zr - zi * zi + cr;
                zi = 2 * zr * zi + ci;
                zr = t;
                n++;
            }
            out(i, j) = n;
        }
    }
    return 0;
    """

@vemo.func
def mandel_data(out, maxit: int) -> int:
    """
    double* p = (double*)out.Data();
    long long h = (int)out["shape"][0], w = (int)out["shape"][1];
    for (long long i = 0; i < h; i++) {
        double ci = -1.2 + 2.4 * i / h;
        for (long long j = 0; j < w; j++) {
            double cr = -2.0 + 3.0 * j / w, zr = 0, zi = 0;
            int n = 0;
            while (n < maxit && zr * zr + zi * zi < 4.0) {
                double t = zr * zr - zi * zi + cr;
                zi = 2 * zr * zi + ci;
                zr = t;
                n++;
            }
            p[i * w + j] = n;
        }
    }
    return 0;
    """

@vemo.func(nogil=True)
def mandel_nogil(out: "Tavlo::Array<double, 2>", maxit: int) -> int:
    """
    long long h = out.shape(0), w = out.shape(1);
    for (long long i = 0; i < h; i++) {
        double ci = -1.2 + 2.4 * i / h;
        for (long long j = 0; j < w; j++) {
            double cr = -2.0 + 3.0 * j / w, zr = 0, zi = 0;
            int n = 0;
            while (n < maxit && zr * zr + zi * zi < 4.0) {
                double t = zr * zr - zi * zi + cr;
                zi = 2 * zr * zi + ci;
                zr = t;
                n++;
            }
            out(i, j) = n;
        }
    }
    return 0;
    """

@vemo.func
def take_array(a: "Tavlo::Array<const double, 1>") -> int:
    """
    return (int)a.ndim();
    """

@vemo.func
def take_object(o) -> int:
    """
    return o.IsNull() ? 0 : 1;
    """
'''


def numba_kernel():
    """The same kernel compiled by numba, or None with the reason when numba is not installed."""
    try:
        import numba
    except ImportError as e:
        return None, str(e)

    @numba.njit(nogil=True)
    def mandel(out, maxit):
        h, w = out.shape
        for i in range(h):
            ci = -1.2 + 2.4 * i / h
            for j in range(w):
                cr = -2.0 + 3.0 * j / w
                zr = zi = 0.0
                n = 0
                while n < maxit and zr * zr + zi * zi < 4.0:
                    t = zr * zr - zi * zi + cr
                    zi = 2 * zr * zi + ci
                    zr = t
                    n += 1
                out[i, j] = n
        return 0
    return mandel, None


def best_ms(fn, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times) * 1e3


def threads_ms(kernel, outs, repeat=3):
    """Milliseconds for running kernel once on each of outs, each in a thread of its own."""
    def once():
        workers = [threading.Thread(target=kernel, args=(o, ITERATIONS)) for o in outs]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
    return best_ms(once, repeat)


def main():
    folder = tempfile.mkdtemp(prefix="vemo_bench_arrays_")
    with open(os.path.join(folder, "benchkernels.py"), "w") as f:
        f.write(textwrap.dedent(MODULE))
    sys.path.insert(0, folder)
    import benchkernels as k

    a, b = np.zeros((HEIGHT, WIDTH)), np.zeros((HEIGHT, WIDTH))
    k.mandel_array(a, ITERATIONS)  # the first call builds the library
    k.mandel_data(b, ITERATIONS)
    assert (a == b).all(), "the two kernels disagree"

    print(f"{'row':46} {'ms':>9} {'reference':>10} {'ratio':>7} {'target':>8}")

    def row(label, ms, reference, ratio, target):
        print(f"{label:46} {ms:9.2f} {reference:10.2f} {ratio:7.2f} {target:>8}")

    t_array = best_ms(lambda: k.mandel_array(a, ITERATIONS))
    t_data = best_ms(lambda: k.mandel_data(b, ITERATIONS))
    row(f"mandelbrot {WIDTH}x{HEIGHT}: Array vs Data()", t_array, t_data, t_array / t_data, "<= 1.05")

    mandel, reason = numba_kernel()
    if mandel is None:
        print(f"mandelbrot: Array vs numba skipped: numba is not installed ({reason})")
    else:
        c = np.zeros((HEIGHT, WIDTH))
        mandel(c, ITERATIONS)  # compiles
        assert (a == c).all(), "numba's kernel disagrees"
        t_numba = best_ms(lambda: mandel(c, ITERATIONS))
        row("mandelbrot: Array vs numba", t_array, t_numba, t_array / t_numba, "<= 1.00")

    one = threads_ms(k.mandel_nogil, [a])
    two = threads_ms(k.mandel_nogil, [a, b])
    # throughput: kernels finished per second with two threads against with one
    row("nogil kernel: two threads vs one (throughput)", two, one, 2 * one / two, ">= 1.80")

    # rounds alternate between the two, so a busy machine slows both alike
    x, number, rounds = np.zeros(4), 100_000, 15
    array_times, object_times = [], []
    for _ in range(rounds):
        array_times.append(timeit.timeit("f(x)", globals={"f": k.take_array, "x": x}, number=number))
        object_times.append(timeit.timeit("f(x)", globals={"f": k.take_object, "x": x}, number=number))
    t_take_array = min(array_times) / number * 1e9
    t_take_object = min(object_times) / number * 1e9
    print(f"{'call of f(Array) vs f(Object), ns per call':46} {t_take_array:9.1f} "
          f"{t_take_object:10.1f} {t_take_array / t_take_object:7.2f} {'<= 1.30':>8}")
    print("(best of several runs; a ratio on the target's side of it meets the target)")


if __name__ == "__main__":
    main()
