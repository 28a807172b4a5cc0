# Library folders that other users can reach: files they could have planted are never loaded,
# folders vemo makes are private, and a built folder that cannot be written runs without a write.
import hashlib
import os
import pathlib
import shutil
import stat
import subprocess
import tempfile

import pytest

from conftest import run, runs_as, user_cache_env, write

BUILT = "Tavlo finished Building"
NOBODY = 65534

MODULE = '''
    import vemo

    @vemo.func(lang="cpp")
    def triple(x: int) -> int:
        """
        return 3 * x;
        """
'''

USE = "import tri\nprint('result', tri.triple(5))\n"

# A library whose constructor leaves a mark: what another user would plant.
PLANTED_SOURCE = r'''
#include <stdio.h>
__attribute__((constructor)) static void planted(void) {
    FILE* f = fopen("%s", "w");
    if (f) fclose(f);
}
'''


def lib_files(folder):
    lib = folder / "_jit_" / "bin" / f"{folder.name}.so"
    return lib, lib.with_name(lib.name + ".stamp")


def plant(folder, tmp_path, marker):
    """Replaces the folder's library by one that marks marker when loaded, with a stamp that vouches
    for it (size and checksum); returns the library and stamp paths."""
    source = tmp_path / "planted.c"
    source.write_text(PLANTED_SOURCE % marker)
    lib, stamp = lib_files(folder)
    built = tmp_path / "planted.so"
    subprocess.run([os.environ.get("CC", "cc"), "-shared", "-fPIC", str(source), "-o", str(built)],
                   check=True)
    data = built.read_bytes()
    lines = [("size %d" % len(data)) if line.startswith("size ") else
             ("md5 " + hashlib.md5(data).hexdigest()) if line.startswith("md5 ") else line
             for line in stamp.read_text().splitlines()]
    lib.write_bytes(data)
    stamp.write_text("\n".join(lines) + "\n")
    return lib, stamp


def others_write(path):
    os.chmod(path, os.stat(path).st_mode | stat.S_IWGRP | stat.S_IWOTH)


# How the planted files are opened to other users, and the error the next build raises (None:
# it replaces them).
PLANTINGS = [
    pytest.param(lambda lib, stamp: others_write(lib), None, id="library writable by others"),
    pytest.param(lambda lib, stamp: os.chmod(stamp, 0o664), None, id="stamp writable by group"),
    pytest.param(lambda lib, stamp: [os.chown(p, NOBODY, NOBODY) for p in (lib, stamp)], None,
                 id="owned by another user",
                 marks=pytest.mark.skipif(os.geteuid() != 0,
                                          reason="only root can give a file to another user")),
    pytest.param(lambda lib, stamp: others_write(lib.parent),
                 "_jit_/bin could be written by another user too", id="bin writable by others"),
    pytest.param(lambda lib, stamp: others_write(lib.parent.parent),
                 "_jit_ could be written by another user too", id="_jit_ writable by others"),
]


@pytest.mark.parametrize("open_up, error", PLANTINGS)
def test_planted_library_is_not_loaded(tmp_path, open_up, error):
    folder = tmp_path / "proj"
    write(folder / "tri.py", MODULE)
    write(folder / "use.py", USE)
    assert BUILT in run(folder / "use.py").stdout
    marker = tmp_path / "planted-code-ran"
    lib, stamp = plant(folder, tmp_path, marker)
    open_up(lib, stamp)
    proc = run(folder / "use.py", check=error is None)
    assert not marker.exists()
    assert proc.stdout.count("vemo: not using") == 1, proc.stdout
    if error is not None:
        assert error in proc.stderr and "PermissionError" in proc.stderr, proc.stderr
        return
    assert BUILT in proc.stdout and "result 15" in proc.stdout
    # What the build put in place is trusted: the next run loads it.
    proc = run(folder / "use.py")
    assert "result 15" in proc.stdout
    assert BUILT not in proc.stdout and "not using" not in proc.stdout, proc.stdout


def test_the_planted_library_loads_when_only_its_owner_can_write_it(tmp_path):
    # The planted library and its stamp do load when nothing opens them to other users: the
    # cases above are refused for their owner and modes alone.
    folder = tmp_path / "proj"
    write(folder / "tri.py", MODULE)
    write(folder / "use.py", USE)
    run(folder / "use.py")
    marker = tmp_path / "planted-code-ran"
    plant(folder, tmp_path, marker)
    proc = run(folder / "use.py")
    assert marker.exists() and "result 15" in proc.stdout


def test_folders_made_for_a_build_are_private_under_a_loose_umask(tmp_path):
    folder, cache = tmp_path / "proj", tmp_path / "cache"
    write(folder / "tri.py", MODULE)
    write(folder / "use.py", "import os\nos.umask(0o002)\n" + USE)
    env = user_cache_env(cache)
    assert BUILT in run(folder / "use.py", env=env).stdout
    jit = folder / "_jit_"
    made = [jit, jit / "src", jit / "bin", jit / "obj", jit / "headers", cache, cache / "vemo",
            cache / "vemo" / "pch"] + list((cache / "vemo" / "pch").iterdir())
    modes = {str(p): oct(stat.S_IMODE(p.stat().st_mode)) for p in made}
    assert set(modes.values()) == {"0o700"}, modes
    for path in lib_files(folder):
        assert not path.stat().st_mode & (stat.S_IWGRP | stat.S_IWOTH), path
    # So the next run trusts what was built instead of building it again.
    proc = run(folder / "use.py", env=env)
    assert BUILT not in proc.stdout and "result 15" in proc.stdout


def listing(folder):
    return {str(p): (p.stat().st_mtime_ns, p.stat().st_size) for p in [folder, *folder.rglob("*")]}


@pytest.fixture
def unprivileged(tmp_path):
    """(a folder of the user that runs the children, the command prefix that runs them as that
    user, their environment). Under root the children run as nobody, so that root's right to write
    anything does not hide a write into a read-only folder."""
    prefix = ()
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if setpriv is None or not runs_as(NOBODY):
            pytest.skip("setpriv (util-linux) and an interpreter that another user can run are "
                        "needed to run a child as an unprivileged user")
        prefix = (setpriv, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups")
    home = pathlib.Path(tempfile.mkdtemp(prefix="vemo-ro-"))  # under /tmp: nobody can reach it
    if prefix:
        os.chmod(home, 0o755)
        os.chown(home, NOBODY, NOBODY)
    yield home, prefix, user_cache_env(home / "cache", HOME=str(home))
    subprocess.run(["chmod", "-R", "u+w", str(home)])
    shutil.rmtree(home, ignore_errors=True)


ACC_H = "#pragma once\nclass Acc { public: int m_n = 0; int add(int by) { return m_n += by; } };\n"

ACC_PY = '''

    @vemo.object(include="acc.h")
    class Acc:
        n: int = "__bind__: m_n"
        def add(self, by: int) -> int:
            pass
'''


def test_read_only_built_folder_runs_without_writing_and_edits_fail_clearly(unprivileged):
    home, prefix, env = unprivileged
    folder = home / "proj"
    folder.mkdir()
    write(folder / "tri.py", MODULE + ACC_PY)
    write(folder / "acc.h", ACC_H)
    write(folder / "use.py", USE + "a = tri.Acc()\na.add(3)\nprint('acc', a.add(4))\n")
    if prefix:
        for path in (folder, *folder.iterdir()):
            os.chown(path, NOBODY, NOBODY)
    assert BUILT in run(folder / "use.py", env=env, prefix=prefix).stdout
    subprocess.run(["chmod", "-R", "a-w", str(folder)], check=True)
    before = listing(folder)

    proc = run(folder / "use.py", env=env, prefix=prefix)
    assert "result 15" in proc.stdout and "acc 7" in proc.stdout and BUILT not in proc.stdout
    assert listing(folder) == before

    # An edit needs a build that the folder cannot take: the error names the folder and why.
    source = folder / "tri.py"
    os.chmod(source, 0o644)
    source.write_text(source.read_text().replace("3 * x", "4 * x"))
    os.chmod(source, 0o444)
    before = listing(folder)
    proc = run(folder / "use.py", env=env, prefix=prefix, check=False)
    assert proc.returncode != 0
    assert (f"PermissionError: vemo cannot build the library of {folder}: _jit_ is not writable"
            in proc.stderr), proc.stderr
    assert listing(folder) == before
