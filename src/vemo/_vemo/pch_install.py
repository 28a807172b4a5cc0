"""Precompiles Jit_Object.h when vemo is installed, for the compile command a non-debug build of
generated code will use on this machine, so that the first build needs no cache of its own. Used
only while that command, compiler and header text stay exactly as they were (the key of the folder).

Beside it, for each header of the heavy-header table, the object of its instantiations and the
precompiled header of an include list naming that header alone: the first build of code including
one then compiles no more than any other. Each is used while the standard headers its compile read
keep the time and size its record notes, as the ones the user's cache holds are.

Run as: python -m _vemo.pch_install <folder of the installed shared headers>
"""
import os
import subprocess
import sys

from . import heavy
from .toolchain import (GENERATED_CODE_FLAGS, HEADERS, config_commands, dependencies,
                        folder_header, folder_wrapper, folder_wrapper_text, inside,
                        installed_header_command, installed_header_path, pch_key, read_text,
                        standard_headers, tune, write_if_changed)
from .pch import record_of


def heavy_jobs(folder, compile_cmd):
    """(command, folder it runs in, file it makes) for each header of the heavy-header table: its
    instantiations' object, and the precompiled header of an include list of that header alone,
    the sources of both written."""
    jobs = []
    for name in heavy.TABLE:
        entry = heavy.Entry(name, os.path.join(folder, "inst"), compile_cmd, True)
        os.makedirs(entry.folder, exist_ok=True)
        write_if_changed(entry.source, heavy.entry_text(name))
        write_if_changed(entry.header, heavy.declarations(name))
        jobs.append((entry.cmd, entry.folder, entry.obj))
        names = standard_headers(["<%s>" % name], [])
        gch = installed_header_path(folder, names)
        os.makedirs(os.path.dirname(gch), exist_ok=True)
        shared = '#include "%s"\n' % os.path.relpath(os.path.join(folder, "Jit_Object.h"),
                                                     os.path.dirname(gch))
        write_if_changed(folder_wrapper(gch), folder_wrapper_text(shared, names))
        jobs.append((installed_header_command(compile_cmd), os.path.dirname(gch), gch))
    return jobs


def keep_record(cmd, made, folder):
    """Notes the size of made, and the record of the command cmd that made it: the command, then
    the time and size of every file its compile read outside folder (whose files' text is in the
    folder's key and name)."""
    lines = [" ".join(cmd)]
    for dep in dependencies(made + ".d"):
        path = os.path.abspath(os.path.join(os.path.dirname(made), dep))
        if not inside(path, [folder]):
            info = os.stat(path)
            lines.append("%d %d %s" % (info.st_mtime_ns, info.st_size, path))
    os.unlink(made + ".d")
    write_if_changed(made + ".cmd", "\n".join(lines))
    if made.endswith(".gch"):  # units find the header's text beside it
        write_if_changed(folder_header(made), read_text(folder_wrapper(made)))
    keep_size(made)


def keep_size(made):
    with open(record_of(made), "wb") as f:
        f.write(b"%d" % os.stat(made).st_size)


def install(header_dir):
    compile_cmd = tune(config_commands()[0], False) + GENERATED_CODE_FLAGS
    key, texts = pch_key(compile_cmd, header_dir)
    folder = os.path.join(header_dir, "pch", key)
    os.makedirs(folder, exist_ok=True)
    for name, text in zip(HEADERS, texts):
        write_if_changed(os.path.join(folder, name), text)
    gch = os.path.join(folder, "Jit_Object.h.gch")
    # Named relative to its folder: the compiler keeps the name for its messages, and the folder the
    # installer builds in is a temporary one, gone by the time a build shows an error in the header.
    runs = [(None, gch, subprocess.Popen(
        compile_cmd + ["-x", "c++-header", "Jit_Object.h", "-o", "Jit_Object.h.gch"], cwd=folder,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))]
    # Side by side with it, the heavy headers' files, which a build can do without.
    for cmd, cwd, made in heavy_jobs(folder, compile_cmd):
        deps = ["-MD", "-MF", os.path.basename(made) + ".d"]
        runs.append((cmd, made, subprocess.Popen(cmd + deps, cwd=cwd, stdout=subprocess.DEVNULL,
                                                 stderr=subprocess.DEVNULL)))
    failed = None
    for cmd, made, run in runs:
        code = run.wait()
        if code != 0 and cmd is None:
            failed = subprocess.CalledProcessError(code, made)
        elif code != 0:
            print("vemo: %s was not made at install time: the first build needing it makes it"
                  % os.path.relpath(made, folder))
        elif cmd is None:
            keep_size(made)
        else:
            keep_record(cmd, made, folder)
    if failed is not None:
        raise failed


def main():
    try:
        install(sys.argv[1])
    except (OSError, subprocess.CalledProcessError) as error:
        # Not fatal: the first build precompiles the header into the user's cache instead.
        print("vemo: no precompiled header at install time: %s" % error)


if __name__ == "__main__":
    main()
