"""Where the library of functions and classes decorated at an interactive prompt lives: code typed
into a Jupyter cell or at the IPython prompt has no module file, but its source is in linecache.
Each cell is a module of one library per working folder, named after the cell's text; the module
file keeps that text, so that a build keeps the modules of cells run before (also by an earlier
kernel) for as long as their file is there."""
import hashlib
import linecache
import os

from .private_dirs import cache_folder, make_private_dirs

KEPT_CELLS = 64  # cell modules kept in a library: those run most recently


def cell_module_file(code_file):
    """(the module file of the cell whose code object names code_file, the working folder) or None
    when the interpreter keeps no source for code_file (python -c, piped stdin, exec). Code of
    python -c is refused on every interpreter, also where linecache keeps its text (3.13 on)."""
    if code_file in ("<string>", "<stdin>"):
        return None
    entry = linecache.cache.get(code_file)
    if not entry or len(entry) < 3 or not entry[2]:
        return None
    text = "".join(entry[2])
    cwd = os.path.realpath(os.getcwd())
    folder = os.path.join(cache_folder("cells"),
                          "nb_" + hashlib.md5(cwd.encode("utf-8", "surrogateescape")).hexdigest()[:16])
    make_private_dirs(folder)
    name = "cell_" + hashlib.md5(text.encode("utf-8", "surrogateescape")).hexdigest()[:16]
    path = os.path.join(folder, name + ".py")
    if os.path.exists(path):
        os.utime(path)
    else:
        with open(path + ".%d.tmp" % os.getpid(), "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(text)
        os.replace(path + ".%d.tmp" % os.getpid(), path)
        _prune(folder)
    return path, cwd


def _prune(folder):
    """Removes the files of the cells run least recently beyond KEPT_CELLS: the next build of the
    library leaves their modules out."""
    cells = []
    for name in os.listdir(folder):
        if name.startswith("cell_") and name.endswith(".py"):
            try:
                cells.append((os.stat(os.path.join(folder, name)).st_mtime, name))
            except OSError:
                pass
    for _, name in sorted(cells, reverse=True)[KEPT_CELLS:]:
        try:
            os.unlink(os.path.join(folder, name))
        except OSError:
            pass
