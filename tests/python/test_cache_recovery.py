# Every state a killed, damaged or foreign build cache can be in still builds: objects only ever
# renamed into place, leftovers of dead processes removed, precompiled headers that are cut, foreign
# or unwritable passed over, files that are not UTF-8 rewritten, and folders of any name.
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

from _vemo import pch
from conftest import runs_as, user_cache_env

REBUILD = "Tavlo is Rebuilding"

MAIN = '''
    import vemo

    @vemo.func(include="h.h")
    def f(x: int) -> int:
        """
        return x + ADD;
        """

    print("value", f(1))
'''


def write_folder(folder, add):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "main.py"), "w") as f:
        f.write(textwrap.dedent(MAIN))
    with open(os.path.join(folder, "h.h"), "w") as f:
        f.write("#define ADD %d\n" % add)


def run(folder, cache, user=None):
    """Runs main.py of folder with the precompiled header cache at cache; its output."""
    env = user_cache_env(cache)
    prefix = []
    if user is not None:
        prefix = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"]
        env["HOME"] = str(folder)
    proc = subprocess.run(prefix + [sys.executable, "main.py"], cwd=str(folder), env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def edit_and_run(folder, cache, add, user=None):
    """Changes the header the function reads, then checks the next run rebuilds and sees it."""
    write_folder(folder, add)
    out = run(folder, cache, user)
    assert REBUILD in out and "value %d" % (1 + add) in out, out
    return out


def dead_pid():
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


def cached_header(cache):
    found = glob.glob(os.path.join(str(cache), "vemo", "pch", "*", "Jit_Object.h.gch"))
    assert len(found) == 1, found
    return found[0]


def records(folder):
    return glob.glob(os.path.join(str(folder), "_jit_", "obj", "*.o.cmd"))


def test_objects_are_renamed_into_place_and_dead_processes_leftovers_go(tmp_path):
    folder, cache = tmp_path / "app", tmp_path / "cache"
    write_folder(folder, 10)
    assert "value 11" in run(folder, cache)
    run(folder, cache)  # the header is precompiled by the first build, for the ones after it
    obj_dir = folder / "_jit_" / "obj"
    objects = sorted(obj_dir.glob("*.o"))
    dead, live = dead_pid(), os.getpid()
    planted = {}
    for pid in (dead, live):
        for obj in objects:
            for suffix in (".%d.tmp" % pid, ".%d.log" % pid, ".d.%d.tmp" % pid):
                planted[str(obj) + suffix] = pid
        planted["%s.%d.tmp" % (cached_header(cache), pid)] = pid
    for path in planted:  # as a compile left running by a killed build writes them
        with open(path, "wb") as f:
            f.write(b"orphan")
    edit_and_run(folder, cache, 20)
    for path, pid in planted.items():
        assert os.path.exists(path) == (pid == live), path
    for obj in objects:
        assert obj.read_bytes()[:4] == b"\x7fELF"
        command = (obj.parent / (obj.name + ".cmd")).read_text().split("\n")[0]
        assert command.endswith(" -o " + str(obj)), command
    # An orphan finishing after the build that replaced it changes nothing.
    for obj in objects:
        (obj.parent / ("%s.%d.tmp" % (obj.name, dead))).write_bytes(b"orphan")
    assert "value 21" in run(folder, cache)
    edit_and_run(folder, cache, 30)
    assert not glob.glob(str(obj_dir / ("*.%d.*" % dead)))


def cut_header(gch):
    with open(gch, "r+b") as f:
        f.truncate(os.path.getsize(gch) // 2)


def cut_header_and_record(gch):
    """A cut header that its record describes: only the compiler can tell."""
    cut_header(gch)
    info = os.stat(gch)
    with open(gch + ".size", "w") as f:
        f.write("%d %d" % (info.st_size, info.st_mtime_ns))


@pytest.mark.parametrize("damage", [cut_header, cut_header_and_record])
def test_a_damaged_precompiled_header_falls_back_and_is_made_again(tmp_path, damage):
    folder, cache = tmp_path / "app", tmp_path / "cache"
    write_folder(folder, 1)
    run(folder, cache)
    gch = cached_header(cache)
    damage(gch)
    edit_and_run(folder, cache, 2)
    edit_and_run(folder, cache, 3)  # made again by the build before, and used
    assert str(os.path.dirname(gch)) in open(records(folder)[0]).read().split("\n")[0]


def other_owner(gch):
    for path in (os.path.dirname(gch), gch):
        os.chown(path, 65534, 65534)


def writable_by_others(gch):
    os.chmod(os.path.dirname(gch), 0o777)


@pytest.mark.parametrize("foreign", [other_owner, writable_by_others])
def test_a_precompiled_header_others_could_plant_is_not_used(tmp_path, foreign):
    if os.geteuid() != 0 and foreign is other_owner:
        pytest.skip("giving a file to another user needs root")
    folder, cache = tmp_path / "app", tmp_path / "cache"
    write_folder(folder, 1)
    run(folder, cache)
    gch = cached_header(cache)
    foreign(gch)
    edit_and_run(folder, cache, 2)
    for record in records(folder):
        assert os.path.dirname(gch) not in open(record).read().split("\n")[0]


@pytest.mark.skipif(not runs_as(65534),
                    reason="needs root, setpriv and an interpreter that another user can run")
def test_a_cache_folder_that_cannot_be_written_means_no_precompiled_header():
    base = tempfile.mkdtemp()
    try:
        os.chmod(base, 0o755)
        folder, cache = os.path.join(base, "app"), os.path.join(base, "cache")
        write_folder(folder, 1)
        os.chown(folder, 65534, 65534)
        os.makedirs(os.path.join(cache, "vemo", "pch"))
        os.chmod(os.path.join(cache, "vemo", "pch"), 0o777)
        run(folder, cache, user=65534)  # the user's cache folder, then its header goes
        gch = cached_header(cache)
        os.unlink(gch)
        os.chmod(os.path.dirname(gch), 0o500)
        edit_and_run(folder, cache, 2, user=65534)
        assert not os.path.exists(gch)
    finally:
        shutil.rmtree(base)


def undecodable(path):
    with open(path, "wb") as f:
        f.write(b"\xff\xfe not text \x80\n")


@pytest.mark.parametrize("pattern", ["_jit_/obj/*.o.cmd", "_jit_/obj/*.o.d", "_jit_/obj/*.unit.cpp",
                                     "_jit_/src/*.cpp",
                                     "cache/vemo/pch/*/Jit_*.h"])
def test_generated_and_cached_files_that_are_not_utf8_are_made_again(tmp_path, pattern):
    folder = tmp_path / "app"
    write_folder(folder, 1)
    run(folder, tmp_path / "cache")
    run(folder, tmp_path / "cache")
    paths = glob.glob(str(tmp_path / pattern)) + glob.glob(str(folder / pattern))
    assert paths
    for path in paths:
        undecodable(path)
    edit_and_run(folder, tmp_path / "cache", 2)
    edit_and_run(folder, tmp_path / "cache", 3)


@pytest.mark.parametrize("name", ["dollar $HOME $$x", "back\\slash", 'double "quote"', "sp ace",
                                  "hash #1 and: colon"])
def test_folders_of_any_name_build_and_rebuild(tmp_path, name):
    folder, cache = tmp_path / name, tmp_path / "cache"
    write_folder(folder, 1)
    assert "value 2" in run(folder, cache)
    edit_and_run(folder, cache, 5)


def test_a_folder_with_a_line_break_is_refused_clearly(tmp_path):
    folder = tmp_path / "line\nbreak"
    write_folder(folder, 1)
    proc = subprocess.run([sys.executable, "main.py"], cwd=str(folder), capture_output=True,
                          text=True, timeout=600, env=dict(os.environ,
                                                           XDG_CACHE_HOME=str(tmp_path / "c")))
    assert proc.returncode != 0
    assert "ValueError" in proc.stderr and "line break" in proc.stderr, proc.stderr


def test_header_precompiled_at_install_serves_only_its_own_command(tmp_path):
    folder = tmp_path / "app"
    write_folder(folder, 1)
    plain = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache"))
    proc = subprocess.run([sys.executable, "main.py"], cwd=str(folder), env=plain,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0 and "value 2" in proc.stdout, proc.stdout + proc.stderr
    tavlo = "/tavlo/pch/"  # the folder beside the installed module
    for record in records(folder):
        assert tavlo in open(record).read().split("\n")[0]
    assert not (tmp_path / "cache").exists()  # nothing of the user's cache was needed
    # Another command (an added flag) takes the user's cache instead.
    edit_and_run(folder, tmp_path / "own", 2)
    cached_header(tmp_path / "own")
    for record in records(folder):
        assert tavlo not in open(record).read().split("\n")[0]


@pytest.mark.parametrize("damage", [None, "cut", "group-writable"])
def test_installed_precompiled_header_is_taken_only_whole_and_trusted(tmp_path, damage):
    folder = tmp_path / "pch" / "key"
    folder.mkdir(parents=True, mode=0o755)
    gch = folder / "Jit_Object.h.gch"
    gch.write_bytes(b"x" * 100)
    (folder / "Jit_Object.h.gch.size").write_bytes(b"100")
    os.chmod(str(gch), 0o644)
    if damage == "cut":
        gch.write_bytes(b"x" * 50)
    elif damage == "group-writable":
        os.chmod(str(gch), 0o664)
    found = pch.installed_folder(str(tmp_path), "key")
    assert found == (str(folder) if damage is None else None)
