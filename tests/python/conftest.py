# Shared fixtures: run Python snippets in a fresh interpreter, from a script file in a temporary folder.
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest


def write(path, text):
    """Writes text, dedented, to path (a pathlib.Path), making its folders; returns path."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))
    return path


def run(path, cwd=None, check=True, env=None, prefix=()):
    """Runs the script at path in a new interpreter (behind the command words of prefix), from cwd
    or else the script's folder; returns the finished process, which must succeed when check."""
    proc = subprocess.run(list(prefix) + [sys.executable, str(path)],
                          cwd=str(cwd or pathlib.Path(path).parent), capture_output=True, text=True,
                          timeout=600, env=env)
    if check and proc.returncode != 0:
        raise AssertionError(f"{path} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def run_script(folder, source, name="script.py", cwd=None, check=True):
    """Writes source to folder/name and runs it in a new interpreter; returns the finished process."""
    path = write(pathlib.Path(folder) / name, source)
    return run(path, cwd=cwd or folder, check=check)


def user_cache_env(cache, **more):
    """An environment whose builds precompile Jit_Object.h into the user cache at cache: a compile
    flag of its own keeps out the header precompiled when vemo was installed (made for the plain
    command)."""
    flags = (os.environ.get("CPPFLAGS", "") + " -DVEMO_OWN_CACHE").strip()
    return dict(os.environ, XDG_CACHE_HOME=str(cache), CPPFLAGS=flags, **more)


def runs_as(user):
    """Whether this interpreter can run as user (through setpriv, as root only): one installed
    under a folder that user cannot enter (such as root's home) cannot."""
    import shutil
    setpriv = shutil.which("setpriv")
    if os.geteuid() != 0 or setpriv is None:
        return False
    probe = subprocess.run([setpriv, "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
                            sys.executable, "-c", "pass"], capture_output=True)
    return probe.returncode == 0


@pytest.fixture
def script(tmp_path):
    """Runs a script file placed in a temporary folder: script(source, name=..., cwd=...)."""
    def run(source, **kwargs):
        return run_script(tmp_path, source, **kwargs)
    return run


# The modules whose tests take the most time are collected first: pytest-xdist hands tests out in
# that order, so the long ones start at once instead of last, when one process could be left alone.
LONGEST_FIRST = ("test_heavy_headers.py", "test_cache_recovery.py", "test_incremental_build.py")


def pytest_collection_modifyitems(items):
    rank = {name: place for place, name in enumerate(LONGEST_FIRST)}
    items.sort(key=lambda item: rank.get(os.path.basename(item.nodeid.split("::")[0]), len(rank)))
