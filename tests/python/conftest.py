# Shared fixtures: run Python snippets in a fresh interpreter, from a script file in a temporary folder.
import os
import subprocess
import sys
import textwrap

import pytest


def run_script(folder, source, name="script.py", cwd=None, check=True):
    """Writes source to folder/name and runs it in a new interpreter; returns the finished process."""
    path = os.path.join(str(folder), name)
    with open(path, "w") as f:
        f.write(textwrap.dedent(source))
    proc = subprocess.run([sys.executable, path], cwd=str(cwd or folder),
                          capture_output=True, text=True, timeout=600)
    if check and proc.returncode != 0:
        raise AssertionError(f"script failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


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
