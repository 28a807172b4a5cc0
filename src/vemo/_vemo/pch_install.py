"""Precompiles Jit_Object.h when vemo is installed, for the compile command a non-debug build of
generated code will use on this machine, so that the first build needs no cache of its own. Used
only while that command, compiler and header text stay exactly as they were (the key of the folder).

Run as: python -m _vemo.pch_install <folder of the installed shared headers>
"""
import os
import subprocess
import sys

from .toolchain import GENERATED_CODE_FLAGS, HEADERS, config_commands, pch_key, tune
from .pch import record_of


def install(header_dir):
    compile_cmd = tune(config_commands()[0], False) + GENERATED_CODE_FLAGS
    key, texts = pch_key(compile_cmd, header_dir)
    folder = os.path.join(header_dir, "pch", key)
    os.makedirs(folder, exist_ok=True)
    for name, text in zip(HEADERS, texts):
        with open(os.path.join(folder, name), "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(text)
    gch = os.path.join(folder, "Jit_Object.h.gch")
    # Named relative to its folder: the compiler keeps the name for its messages, and the folder the
    # installer builds in is a temporary one, gone by the time a build shows an error in the header.
    subprocess.run(compile_cmd + ["-x", "c++-header", "Jit_Object.h", "-o", "Jit_Object.h.gch"],
                   cwd=folder, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(record_of(gch), "wb") as f:
        f.write(b"%d" % os.stat(gch).st_size)


def main():
    try:
        install(sys.argv[1])
    except (OSError, subprocess.CalledProcessError) as error:
        # Not fatal: the first build precompiles the header into the user's cache instead.
        print("vemo: no precompiled header at install time: %s" % error)


if __name__ == "__main__":
    main()
