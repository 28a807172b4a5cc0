# A native class: a C++ accumulator from running_stats.h used from Python as an ordinary type.
import vemo


@vemo.object(include="running_stats.h")
class RunningStats:
    count: "long long" = "__bind__: m_count"
    mean: "double" = "__bind__: m_mean"
    label: str = "__bind__: m_label"
    variance: "double"  # read through getvariance(), written through setvariance()

    def __init__(self, label: str = "stats"):
        pass

    def add(self, x: "double"):
        pass

    def add_many(self, x: "double", times: "long long" = 1):
        pass

    def stddev(self) -> "double":
        pass

    def merge(self, other: "RunningStats") -> "RunningStats":
        pass

    def describe(self) -> str:
        pass


class Sensor(RunningStats):
    """A Python subclass: Python methods beside the native ones."""

    def add_all(self, values):
        for v in values:
            self.add(v)
        return self


a = RunningStats("a")
for x in (2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0):
    a.add(x)
print(a.describe(), "stddev=%.4f" % a.stddev(), "variance=%.4f" % a.variance)

b = Sensor("b").add_all([1.0, 2.0, 3.0])
b.add_many(10.0, times=2)
print(b.describe(), "count =", b.count)

same = a.merge(b)  # the native method returns `this`: Python gets the same object back
print("merged:", a.describe(), "| same object:", same is a, "| vemo.RunningStats is RunningStats:",
      vemo.RunningStats is RunningStats)

a.label = "all"
print("renamed:", a.describe())
for bad in (lambda: a.merge("not stats"), lambda: setattr(a, "variance", 1.0), lambda: a.add()):
    try:
        bad()
    except (TypeError, RuntimeError) as e:
        print(type(e).__name__ + ":", e)
