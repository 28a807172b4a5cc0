"""Folders vemo makes for its own files: readable and writable by their user alone."""
import os


def make_private_dirs(path):
    """Makes path and every missing folder above it with mode 0700 (os.makedirs gives the mode to
    the last folder only); folders that exist keep theirs."""
    if os.path.isdir(path):
        return
    parent = os.path.dirname(path)
    if parent and parent != path:
        make_private_dirs(parent)
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        if not os.path.isdir(path):
            raise


def cache_folder(name):
    """The folder `name` of vemo's cache: under $XDG_CACHE_HOME, else ~/.cache (not made here)."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "vemo", name)
