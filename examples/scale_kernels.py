# Native functions for examples/dask_map.py: worker processes import this module to find them.
import vemo


@vemo.func
def collatz_steps(n: "long long") -> int:
    """
    int steps = 0;
    while (n > 1) {
        n = (n % 2) ? 3 * n + 1 : n / 2;
        steps++;
    }
    return steps;
    """
