# Heavy standard headers: the templates' instantiations are made when vemo is installed, or once
# into the user's cache for another compile command, and linked; a folder with an include list
# compiles each function alone, and a table entry that does not compile for this compiler leaves the
# build as it would be without it.
import os
import shutil
import stat
import subprocess
import sys
import textwrap

import pytest

import vemo
from _vemo.toolchain import Toolchain, installed_header_path, standard_headers
from conftest import user_cache_env

# One process runs this module's tests when pytest-xdist shares a run: the folder its tests build
# once is then built once, and its builds of the instantiations do not race each other.
pytestmark = pytest.mark.xdist_group("heavy_headers")

REGEX = '''
    import vemo

    @vemo.func(include="regex")
    def matches(s: str, pat: str) -> bool:
        """
        return std::regex_match(s, std::regex(pat));
        """

    @vemo.func(include="regex")
    def first(s: str, pat: str) -> str:
        """
        std::smatch m;
        return std::regex_search(s, m, std::regex(pat)) ? m.str(1) : std::string("-");
        """

    @vemo.func(include="regex")
    def count(s: str, pat: str) -> int:
        """
        std::regex re(pat);
        return (int)std::distance(std::sregex_iterator(s.begin(), s.end(), re),
                                  std::sregex_iterator());
        """

    @vemo.func(include="regex")
    def replace(s: str, pat: str, by: str) -> str:
        """
        return std::regex_replace(s, std::regex(pat), by);
        """

    @vemo.func(include="regex")
    def plain(a: int) -> int:
        """
        return a + EDIT;
        """
'''

CALLS = """
import rx
print("calls", rx.matches("ab12", "[a-z]+[0-9]+"), rx.matches("ab", "[0-9]+"),
      rx.first("x=42;", "=([0-9]+)"), rx.count("a1b22c333", "[0-9]+"),
      rx.replace("a1b22", "[0-9]+", "#"), rx.plain(1))
try:
    rx.count("a", "([")
except RuntimeError as e:
    print("bad pattern:", e)
"""
EXPECTED = "calls True False 42 3 a#b# %d"


# One function of regular expressions and a light one: for the tests of how builds that make or
# lack the instantiations go, rather than of what the instantiations cover.
SMALL = "\n\n".join(block for block in REGEX.split("\n\n")
                     if "def " not in block or "def count(" in block or "def plain(" in block)

SMALL_CALLS = """
import rx
print("calls", rx.count("a1b22c333", "[0-9]+"), rx.plain(1))
try:
    rx.count("a", "([")
except RuntimeError as e:
    print("bad pattern:", e)
"""
SMALL_EXPECTED = "calls 3 %d"


def build(folder, cache, edit=1, own_cache=True, small=False, **env):
    """Builds and calls the regex module of folder (small: the one of SMALL); own_cache: with a
    compile flag that keeps out what was made when vemo was installed, so the user cache at cache
    serves."""
    source, calls, expected = (SMALL, SMALL_CALLS, SMALL_EXPECTED) if small else (
        REGEX, CALLS, EXPECTED)
    (folder / "rx.py").write_text(textwrap.dedent(source).replace("EDIT", str(edit)))
    env = user_cache_env(cache, **env) if own_cache else dict(os.environ, XDG_CACHE_HOME=str(cache))
    proc = subprocess.run([sys.executable, "-c", calls], cwd=str(folder), capture_output=True,
                          text=True, timeout=600, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert expected % (1 + edit) in proc.stdout and "bad pattern:" in proc.stdout, proc.stdout
    return proc.stdout


def object_times(folder):
    return {p.name.split(".cpp.")[0]: p.stat().st_mtime_ns
            for p in (folder / "_jit_" / "obj").glob("*.o")}


def entries(cache):
    root = cache / "vemo" / "inst"
    return sorted(root.iterdir()) if root.exists() else []


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """A folder built once with regular expressions, and its user cache."""
    base = tmp_path_factory.mktemp("heavy")
    folder, cache = base / "rx", base / "cache"
    folder.mkdir()
    build(folder, cache)
    return folder, cache


def test_regex_code_runs_on_the_cached_instantiations(built):
    folder, cache = built
    (entry,) = entries(cache)
    assert (entry / "regex.inst.o").exists()
    # Every unit including the header declared the instantiations instead of making them.
    reads = (folder / "_jit_" / "obj" / "once" / "regex").read_text()
    assert str(entry / "regex.h") in reads
    count_record = next((folder / "_jit_" / "obj").glob("rx.fn.count.cpp.*.o.cmd")).read_text()
    assert str(entry / "regex.h") in count_record
    # The same folder's library loads in a new process without building.
    assert "Rebuilding" not in build(folder, cache)


def test_edit_of_a_light_function_leaves_the_others_objects(built):
    folder, cache = built
    before = object_times(folder)
    assert {"rx.fn.count", "rx.fn.plain", "rx.stub.unit"} <= set(before)
    build(folder, cache, edit=2)
    after = object_times(folder)
    assert [name for name in after if after[name] != before.get(name)] == ["rx.fn.plain"]


def test_a_damaged_cached_object_is_compiled_again(built, tmp_path):
    folder, cache = built
    (entry,) = entries(cache)
    obj = entry / "regex.inst.o"
    whole = obj.read_bytes()
    obj.write_bytes(whole[:len(whole) // 2])  # a cut file, as a killed writer could leave
    build(folder, cache, edit=3)
    assert obj.read_bytes() != whole[:len(whole) // 2] and obj.stat().st_size == len(whole)
    # A new folder links the object that was made again.
    other = tmp_path / "other"
    other.mkdir()
    assert "Rebuilding" in build(other, cache)


def test_another_compile_command_has_instantiations_of_its_own(built):
    folder, cache = built
    build(folder, cache, edit=4, CFLAGS="-DVEMO_OTHER_KEY")
    commands = [(entry / "regex.inst.o.cmd").read_text().split("\n")[0] for entry in entries(cache)]
    assert len(commands) == 2 and sum("-DVEMO_OTHER_KEY" in c for c in commands) == 1


def test_instantiations_that_do_not_compile_declare_nothing(tmp_path):
    # A compiler that fails on the instantiations' object, as one whose library does not have the
    # templates the table names would.
    real = subprocess.run(["sh", "-c", "command -v ${CC:-gcc}"], capture_output=True,
                          text=True).stdout.strip() or "gcc"
    attempts = tmp_path / "attempts"
    fake = tmp_path / "fake-cc"
    fake.write_text(textwrap.dedent(f"""\
        #!/bin/sh
        case "$*" in *regex.inst.cpp*) echo x >> {attempts}; echo "error: no such template" >&2
                                       exit 1;; esac
        exec {real} "$@"
    """))
    fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
    folder, cache = tmp_path / "rx", tmp_path / "cache"
    folder.mkdir()
    build(folder, cache, small=True, CC=str(fake))
    (entry,) = entries(cache)
    assert (entry / "failed").exists() and not (entry / "regex.inst.o").exists()
    assert "regex.h" not in (folder / "_jit_" / "obj" / "once" / "regex").read_text()
    # The failure is kept for this command: the next build does not try again.
    build(folder, cache, edit=2, small=True, CC=str(fake))
    assert attempts.read_text() == "x\n"


def test_builds_at_once_share_one_whole_object(tmp_path):
    cache = tmp_path / "cache"
    folders = [tmp_path / name for name in ("a", "b", "c")]
    runs = []
    for folder in folders[:2]:
        folder.mkdir()
        (folder / "rx.py").write_text(textwrap.dedent(SMALL).replace("EDIT", "1"))
        runs.append(subprocess.Popen([sys.executable, "-c", SMALL_CALLS], cwd=str(folder),
                                     text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=user_cache_env(cache)))
    for proc in runs:
        out = proc.communicate(timeout=600)[0]
        assert proc.returncode == 0 and SMALL_EXPECTED % 2 in out, out
    (entry,) = entries(cache)
    obj = entry / "regex.inst.o"
    made = obj.stat().st_mtime_ns
    assert not [p.name for p in entry.iterdir() if p.name.endswith((".tmp", ".log"))]
    folders[2].mkdir()
    build(folders[2], cache, small=True)  # takes the object as it is
    assert obj.stat().st_mtime_ns == made


def installed_pch_folder():
    """The folder of what vemo's installer precompiled for the plain compile command."""
    tools = Toolchain(False, os.path.join(os.path.dirname(vemo.__file__), "tavlo"), [])
    assert tools.pch_installed, tools.pch_dir
    return os.path.normpath(tools.pch_dir)


def test_first_build_takes_what_was_made_at_install(tmp_path):
    # The plain command: the instantiations' object and the include list's precompiled header made
    # when vemo was installed serve, and the user's cache is not even made.
    folder, cache = tmp_path / "rx", tmp_path / "cache"
    folder.mkdir()
    installed = installed_pch_folder()
    for edit in (1, 2):
        build(folder, cache, edit=edit, own_cache=False)
        assert not cache.exists()
    included = (folder / "_jit_" / "obj" / "once" / "regex").read_text().split("\n")[2]
    assert os.path.normpath(included.split('"')[1]) == os.path.join(installed, "inst", "regex.h")
    record = next((folder / "_jit_" / "obj").glob("rx.fn.count.cpp.*.o.cmd")).read_text()
    first_dir = record.split("\n")[0].split(" -I", 1)[1].split(" ")[0]
    header = installed_header_path(installed, standard_headers(["regex"], []))
    assert os.path.normpath(first_dir) == os.path.dirname(header)


def installed_copy(tmp_path):
    """A copy of the installed folder's heavy-header files, its precompiled header a stand-in of
    the size its record notes; a tool chain whose installed folder is the copy."""
    real = installed_pch_folder()
    copy = tmp_path / "pch"
    for part in ("inst", os.path.relpath(os.path.dirname(
            installed_header_path(real, standard_headers(["regex"], []))), real)):
        shutil.copytree(os.path.join(real, part), str(copy / part),
                        ignore=shutil.ignore_patterns("*.gch"))
    gch = installed_header_path(str(copy), standard_headers(["regex"], []))
    with open(gch, "wb") as f:
        f.write(b"x" * 100)
    with open(gch + ".size", "wb") as f:
        f.write(b"100")
    tools = Toolchain(False, os.path.join(os.path.dirname(vemo.__file__), "tavlo"), [])
    tools.pch_dir, tools.pch_installed = str(copy), False
    return tools, copy, gch


def restamp_first_header(record):
    """Gives the first standard header a record lists another time, as an upgrade of the library
    would."""
    lines = open(record).read().split("\n")
    stamp, rest = lines[1].split(" ", 1)
    lines[1] = "%d %s" % (int(stamp) + 1, rest)
    with open(record, "w") as f:
        f.write("\n".join(lines))


@pytest.mark.parametrize("damage", [None, "cut", "library changed", "group-writable", "source",
                                    "no header text"])
def test_installed_heavy_files_are_taken_only_whole_trusted_and_current(tmp_path, damage):
    tools, copy, gch = installed_copy(tmp_path)
    obj = copy / "inst" / "regex.inst.o"
    if damage == "cut":
        obj.write_bytes(obj.read_bytes()[:1000])
    elif damage == "library changed":
        restamp_first_header(str(obj) + ".cmd")
        restamp_first_header(gch + ".cmd")
    elif damage == "group-writable":
        os.chmod(str(copy / "inst"), 0o775)
        os.chmod(os.path.dirname(gch), 0o775)
    elif damage == "source":
        with open(str(copy / "inst" / "regex.inst.cpp"), "a") as f:
            f.write("// edited\n")
    elif damage == "no header text":
        os.unlink(gch[:-len(".gch")])
    names = standard_headers(["regex"], [])
    # Only a folder made at install is looked in.
    assert tools.installed_heavy("regex") is None and tools.installed_folder_header(names) is None
    tools.pch_installed = True
    heavy_ok = damage in (None, "no header text")
    folder_ok = damage in (None, "cut", "source")
    entry = tools.installed_heavy("regex")
    assert (entry is not None and entry.obj == str(obj)) == heavy_ok
    for names in (standard_headers(["regex"], []), standard_headers(["<regex>"], [])):
        assert (tools.installed_folder_header(names) == gch) == folder_ok
