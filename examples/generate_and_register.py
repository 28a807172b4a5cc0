# vemo.generate and vemo.register: write a library's sources without compiling them, build them with
# a tool chain of your own, and attach the built library to the running process.
import os
import sys

import vemo

here = os.path.dirname(os.path.abspath(__file__))

# Imports ship_demo/calc.py and writes its folder's library sources under ship_demo/out/_jit_.
files = vemo.generate(["ship_demo/calc.py"], out="ship_demo/out")
print("generated:", sorted(os.path.relpath(f, here) for f in files))

# Any C++ tool chain builds them: the sources need only the two headers installed beside vemo.
headers = os.path.join(os.path.dirname(os.path.abspath(vemo.__file__)), "tavlo")
vemo.build(srcs=[f for f in files if f.endswith(".cpp")], target_type="shared",
           target_name="calc", include_dirs=[headers], target_lang="c++", output_dir="ship_demo/out")
built = os.path.join(here, "ship_demo", "libcalc.so")
os.replace(os.path.join(here, "ship_demo", "out", "libcalc.so"), built)

# A library file beside calc.py belongs to that folder's library: its functions now run the
# registered code, with nothing compiled on their first call.
host, lib = vemo.register(built)
print("registered: host and library addresses are", type(host).__name__, type(lib).__name__)
calc = sys.modules["calc"]  # imported by vemo.generate
print("hypot2(3, 4) =", calc.hypot2(3.0, 4.0))
print("repeat('ab', 3) =", calc.repeat("ab", 3))
print("a time-based id:", vemo.generate_uid())
