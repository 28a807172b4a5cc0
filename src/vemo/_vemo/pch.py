"""The cache of precompiled Jit_Object.h headers: a folder per compile command and header text,
used only when this user can trust it, and a header only when the record written beside it still
describes it (a cut or replaced file is not read)."""
import os
import stat

from .private_dirs import cache_folder, make_private_dirs

KEPT_HEADERS = 8  # precompiled headers kept, the most recently made ones


def cache_root():
    return cache_folder("pch")


def trusted(path, is_dir):
    """Whether path is a folder (is_dir) or a regular file owned by this user or root, that no one
    else may write."""
    try:
        info = os.lstat(path)
    except OSError:
        return False
    kind = stat.S_ISDIR if is_dir else stat.S_ISREG
    return (kind(info.st_mode) and info.st_uid in (os.geteuid(), 0)
            and not info.st_mode & (stat.S_IWGRP | stat.S_IWOTH))


def open_folder(key, root=None):
    """The cache folder of key (in root, by default the one of precompiled headers), made when
    missing; None when there is none this user can trust."""
    folder = os.path.join(root or cache_root(), key)
    try:
        make_private_dirs(folder)
    except OSError:
        return None
    return folder if trusted(folder, True) else None


def installed_folder(header_dir, key):
    """The folder of key's precompiled header made when vemo was installed, beside the shared
    headers, when it is there whole and trusted; else None."""
    folder = os.path.join(header_dir, "pch", key)
    if installed_whole(os.path.join(folder, "Jit_Object.h.gch")) and trusted(folder, True):
        return folder
    return None


def installed_whole(path):
    """Whether a file made when vemo was installed is trusted, readable and whole: its size is the
    one its record holds. The record holds the size alone: an installer does not keep file times."""
    try:
        with open(record_of(path), "rb") as f:
            recorded = f.read()
        size = os.stat(path).st_size
    except OSError:
        return False
    return recorded == b"%d" % size and trusted(path, False) and os.access(path, os.R_OK)


def record_of(gch):
    return gch + ".size"


def usable(gch):
    """Whether the precompiled header gch is trusted and whole: its size and time are those the
    build that made it recorded."""
    try:
        with open(record_of(gch), "rb") as f:
            recorded = f.read()
        info = os.stat(gch)
    except OSError:
        return False
    return (trusted(gch, False) and os.access(gch, os.R_OK)
            and recorded == b"%d %d" % (info.st_size, info.st_mtime_ns))


def accept(tmp, gch):
    """Puts the header a build wrote to tmp in place as gch, then records its size and time; a
    header that cannot be put in place is dropped."""
    record = record_of(gch)
    try:
        os.replace(tmp, gch)
        info = os.stat(gch)
        with open("%s.%d.tmp" % (record, os.getpid()), "wb") as f:
            f.write(b"%d %d" % (info.st_size, info.st_mtime_ns))
        os.replace("%s.%d.tmp" % (record, os.getpid()), record)
    except OSError:
        for path in (tmp, "%s.%d.tmp" % (record, os.getpid())):
            try:
                os.unlink(path)
            except OSError:
                pass


def drop(gch):
    """Removes a precompiled header that failed, and its record."""
    for path in (record_of(gch), gch):
        try:
            os.unlink(path)
        except OSError:
            pass


def writable(folder):
    return os.access(folder, os.W_OK | os.X_OK)


def failed_on_header(output):
    """Whether a compiler's output (bytes) reports a precompiled header it could not use."""
    import re  # only when a compile failed: the module is slow to import
    found = re.search(rb"error:[^\n]*(PCH|precompiled header|\.gch)", output, re.IGNORECASE)
    return found is not None


def prune_cache(keep, kept=KEPT_HEADERS):
    """Removes the oldest folders of precompiled headers beside keep beyond kept (each is tens of
    megabytes); a build still using one falls back to the header it includes."""
    root = os.path.dirname(keep)
    try:
        entries = sorted((os.stat(os.path.join(root, n)).st_mtime_ns, n) for n in os.listdir(root))
    except OSError:
        return
    for _, name in entries[:max(0, len(entries) - kept)]:
        folder = os.path.join(root, name)
        if folder == keep:
            continue
        try:
            for file in os.listdir(folder):
                os.unlink(os.path.join(folder, file))
            os.rmdir(folder)
        except OSError:
            pass
