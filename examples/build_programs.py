# vemo.expand and vemo.build: source patterns relative to this script, targets built from keywords.
import ctypes
import os
import subprocess

import vemo

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "build_demo", "out")

print("sources:", [os.path.relpath(p, here) for p in vemo.expand(["build_demo/src/*.c"])])
print("without greet.c:", [os.path.basename(p) for p in vemo.expand(["build_demo/src/*.c>build_demo/src/greet.c"])])

vemo.build(srcs=["build_demo/src/square.c"], target_type="shared", target_name="square",
           output_dir=out)
lib = ctypes.CDLL(os.path.join(out, "libsquare.so"))
print("square(12) from the shared library:", lib.square(12))

vemo.build(srcs=["build_demo/src/greet.c"], target_type="exe", target_name="greet", output_dir=out)
print(subprocess.run([os.path.join(out, "greet")], capture_output=True, text=True).stdout.strip())
