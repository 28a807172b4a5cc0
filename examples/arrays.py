# NumPy kernels: a Mandelbrot set written into a 2-D array, a function returning a new array, and a
# kernel run in two threads at once without the interpreter lock.
import threading

import numpy as np

import vemo


@vemo.func(nogil=True)
def mandelbrot(out: "Tavlo::Array<int32_t, 2>", x0: float, x1: float, y0: float, y1: float,
               maxit: int) -> int:
    """
    long long h = out.shape(0), w = out.shape(1), inside = 0;
    for (long long i = 0; i < h; i++) {
        double ci = y0 + (y1 - y0) * i / h;
        for (long long j = 0; j < w; j++) {
            double cr = x0 + (x1 - x0) * j / w, zr = 0, zi = 0;
            int n = 0;
            while (n < maxit && zr * zr + zi * zi < 4.0) {
                double t = zr * zr - zi * zi + cr;
                zi = 2 * zr * zi + ci;
                zr = t;
                n++;
            }
            out(i, j) = n;
            inside += n == maxit;
        }
    }
    return (int)inside;
    """


@vemo.func
def smooth(a: "Tavlo::Array<const double, 2>") -> "Tavlo::Array<double, 2>":
    """
    // A new array, zero-filled in C order, handed to Python as a numpy.ndarray without a copy.
    Tavlo::Array<double, 2> out({a.shape(0), a.shape(1)});
    for (long long i = 1; i + 1 < a.shape(0); i++)
        for (long long j = 1; j + 1 < a.shape(1); j++)
            out(i, j) = (a(i - 1, j) + a(i + 1, j) + a(i, j - 1) + a(i, j + 1)) / 4;
    return out;
    """


def main():
    image = np.zeros((60, 80), dtype=np.int32)
    inside = mandelbrot(image, -2.0, 1.0, -1.2, 1.2, 100)
    print("points inside the set:", inside)
    for row in image[::6, ::2]:
        print("".join("#" if n == 100 else " .:-=+*%@"[min(n, 8)] for n in row))

    # Views work as they are: every other column of the transposed image, as floats.
    field = image.T[:, ::2].astype(np.float64)
    print("stencil on a view:", smooth(field).shape, round(float(smooth(field).sum()), 1))

    # Two threads, each filling its own half; the body runs without the interpreter lock.
    halves = [np.zeros((300, 800), dtype=np.int32) for _ in range(2)]
    workers = [threading.Thread(target=mandelbrot, args=(h, -2.0, 1.0, y0, y0 + 1.2, 200))
               for h, y0 in zip(halves, (-1.2, 0.0))]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    print("two threads filled", sum(h.size for h in halves), "points")

    try:
        mandelbrot(np.zeros((4, 4)), -2.0, 1.0, -1.2, 1.2, 10)
    except TypeError as e:
        print("refused:", e)


if __name__ == "__main__":
    main()
