# Native functions: C++ bodies in Python source, compiled on the first call and cached afterwards.
import vemo


@vemo.func(lang="cpp")
def add(a: int, b: "long long" = 2) -> int:
    """
    return a + b;
    """


@vemo.func()
def count_primes(limit: int) -> int:
    """
    int count = 0;
    for (int n = 2; n < limit; n++) {
        bool prime = true;
        for (int d = 2; d * d <= n; d++)
            if (n % d == 0) { prime = false; break; }
        count += prime;
    }
    return count;
    """


@vemo.func()
def shout(text: str, times: int = 2) -> str:
    """
    std::string out;
    for (int i = 0; i < times; i++) out += text + "!";
    return out;
    """


@vemo.func()
def apply_twice(f, x):
    """
    return f(f(x));
    """


@vemo.func()
def mean(values: "std::vector<double>") -> float:
    """
    double total = 0;
    for (double v : values) total += v;
    return values.empty() ? 0.0 : total / values.size();
    """


print("add(1, 2) =", add(1, 2), "; add(5) =", add(5))
print("primes below 100000:", count_primes(100000))
print(shout("hey"), shout(times=3, text="ho"))
print("apply_twice(lambda v: v * 10, 7) =", apply_twice(lambda v: v * 10, 7))
print("mean([1, 2.5, 4.5]) =", mean([1, 2.5, 4.5]))
try:
    mean([1, "two"])  # checked before the body runs
except TypeError as e:
    print("TypeError:", e)
