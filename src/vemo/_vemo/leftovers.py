"""Removal of what killed builds leave: their logs, temporary objects and temporary headers, named
"<name>.<pid>.tmp" or "<name>.<pid>.log" after the process that wrote them."""
import os


def owner(name):
    """The process id in a leftover's name; None for a name of another form."""
    if not name.endswith((".tmp", ".log")):
        return None
    _, dot, pid = name[:-4].rpartition(".")
    return int(pid) if dot and pid.isascii() and pid.isdigit() else None


def gone(pid):
    """Whether no process pid exists (one of another user still counts as existing)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        return False
    return False


def remove_leftovers(folder):
    """Removes from folder the leftovers of processes that are gone; never those of a live one."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        pid = owner(name)
        if pid is None or pid == os.getpid() or not gone(pid):
            continue
        try:
            os.unlink(os.path.join(folder, name))
        except OSError:
            pass
