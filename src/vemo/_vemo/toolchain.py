"""The tool chain for generated C++: the interpreter's compile and link commands from sysconfig,
object files reused while their sources and command are unchanged, one translation unit per module
and a cached precompiled Jit_Object.h.

Commands follow the interpreter's configuration exactly as its compiler objects would (CC, CFLAGS,
CCSHARED, LDSHARED and their environment overrides), except that debug information is only
produced for debug builds and signed overflow is left undefined, as C++ code expects.

An object is reused when its recorded command equals the current one and every file it was built
from (the compiler's own dependency list) still has the time it had when it compiled.
"""
import os
import sysconfig
import zlib

from .private_dirs import make_private_dirs
from .tool_runs import ToolRuns, failure


def split(text):
    """The words of a configured command, quoted as a shell quotes them."""
    if any(ch in text for ch in "'\"\\"):
        import shlex  # only for settings that quote
        return shlex.split(text)
    return text.split()


def digest(text):
    data = text.encode()
    return "%08x%08x" % (zlib.crc32(data), zlib.adler32(data))


def tool_identity(name):
    """The path, size and time of the program a command runs, so that an upgraded compiler does
    not take a precompiled header another one wrote."""
    folders = [""] if os.sep in name else os.environ.get("PATH", os.defpath).split(os.pathsep)
    for folder in folders:
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK) and not os.path.isdir(path):
            info = os.stat(path)
            return "%s %d %d" % (os.path.realpath(path), info.st_size, info.st_mtime_ns)
    return name


def config_commands():
    """The compile command and the link command, as word lists."""
    def var(name):
        return sysconfig.get_config_var(name) or ""
    cc, cxx, cflags, ldshared = var("CC"), var("CXX"), var("CFLAGS"), var("LDSHARED")
    env = os.environ
    if "CC" in env:
        if "LDSHARED" not in env and ldshared.startswith(cc):
            ldshared = env["CC"] + ldshared[len(cc):]
        cc = env["CC"]
    cxx = env.get("CXX", cxx)
    ldshared = env.get("LDSHARED", ldshared)
    if "LDFLAGS" in env:
        ldshared += " " + env["LDFLAGS"]
    if "CFLAGS" in env:
        cflags += " " + env["CFLAGS"]
        ldshared += " " + env["CFLAGS"]
    if "CPPFLAGS" in env:
        cflags += " " + env["CPPFLAGS"]
        ldshared += " " + env["CPPFLAGS"]
    compile_cmd = split(cc + " " + cflags + " " + var("CCSHARED"))
    link_cmd = split(ldshared)
    cxx_words = split(cxx)
    if link_cmd and cxx_words:  # a C++ link uses the C++ driver, as the compiler objects do
        link_cmd[0] = cxx_words[0]
    return compile_cmd, link_cmd


def tune(words, debug):
    """words without -fwrapv, and with debug information only for a debug build."""
    kept = [w for w in words if w != "-fwrapv" and not w.startswith("-g")]
    return kept + ["-g"] if debug else kept


def cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "vemo", "pch")


KEPT_HEADERS = 8  # precompiled headers kept, the most recently made ones


def prune_cache(keep):
    """Removes the oldest precompiled headers beyond KEPT_HEADERS (each is tens of megabytes); a
    build still using one falls back to the header it includes."""
    root = os.path.dirname(keep)
    try:
        entries = sorted((os.stat(os.path.join(root, n)).st_mtime_ns, n) for n in os.listdir(root))
    except OSError:
        return
    for _, name in entries[:max(0, len(entries) - KEPT_HEADERS)]:
        folder = os.path.join(root, name)
        if folder == keep:
            continue
        try:
            for file in os.listdir(folder):
                os.unlink(os.path.join(folder, file))
            os.rmdir(folder)
        except OSError:
            pass


def write_if_changed(path, text):
    """Writes text to path unless the file holds it already; a reader never sees half a file."""
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def read_record(obj):
    """The lines of an object's record: its command, then "<time> <size> <path>" per file."""
    with open(obj + ".cmd") as f:
        return f.read().split("\n")


def record_entry(line):
    """(path, time, size) of a record line "<time> <size> <path>"."""
    stamp, size, path = line.split(" ", 2)
    return path, stamp, size


def files_now(obj):
    """(path, time, size) of each file the compiler listed for obj, as they are now; None when it
    listed none (it stopped before it could)."""
    found = []
    try:
        listed = dependencies(obj + ".d")
    except OSError:
        return None
    for dep in listed:
        try:
            info = os.stat(dep)
            found.append((os.path.abspath(dep), info.st_mtime_ns, info.st_size))
        except OSError:
            found.append((os.path.abspath(dep), -1, -1))
    return found


def dependencies_or_none(dep_file):
    try:
        return dependencies(dep_file)
    except OSError:
        return []


def dependencies(dep_file):
    """The files a make-style dependency file lists after its target."""
    with open(dep_file) as f:
        text = f.read().replace("\\\n", " ")
    text = text[text.find(": ") + 2:] if ": " in text else ""
    deps, word, escaped = [], "", False
    for ch in text:
        if escaped:
            word, escaped = word + ch, False
        elif ch == "\\":
            escaped = True
        elif ch.isspace():
            if word:
                deps.append(word)
            word = ""
        else:
            word += ch
    return deps + ([word] if word else [])


def once_headers(folder, names):
    """Stand-ins in folder for the headers a module's code and stub files both include: each
    includes the real header once per translation unit, so that a header without include guards
    compiles as it did when the two files were units of their own. Names that cannot stand below
    folder (absolute, or going up) get none."""
    for name in names:
        parts = name.split("/")
        if os.path.isabs(name) or ".." in parts or name == "Jit_Object.h":
            continue
        path = os.path.join(folder, *parts)
        make_private_dirs(os.path.dirname(path))
        write_if_changed(path, '#pragma once\n#include_next "%s"\n' % name)


def inside(path, folders):
    return any(path.startswith(folder + os.sep) for folder in folders if folder)


class Toolchain(ToolRuns):
    def __init__(self, debug, header_dir, extra_args):
        super().__init__()
        compile_cmd, self.link_cmd = config_commands()
        self.compile_cmd = tune(compile_cmd, debug) + list(extra_args)
        self.link_cmd = tune(self.link_cmd, debug)
        self.pch_dir, self.pch_job = self.prepare_pch(header_dir)
        self.before = {}  # per object compiled, its files as they were before it compiled

    def prepare_pch(self, header_dir):
        """A folder holding Jit_Object.h, Jit_Host.h and, once built, the precompiled header,
        keyed by the compile command and the headers' text; (None, None) when there is no cache."""
        try:
            texts = [open(os.path.join(header_dir, name)).read()
                     for name in ("Jit_Host.h", "Jit_Object.h")]
            key = digest("\0".join([" ".join(self.compile_cmd), tool_identity(self.compile_cmd[0])]
                                    + texts))
            folder = os.path.join(cache_root(), key)
            make_private_dirs(folder)
            for name, text in zip(("Jit_Host.h", "Jit_Object.h"), texts):
                write_if_changed(os.path.join(folder, name), text)
        except OSError:
            return None, None
        gch = os.path.join(folder, "Jit_Object.h.gch")
        if os.path.exists(gch):
            return folder, None
        prune_cache(folder)
        tmp = "%s.%d.tmp" % (gch, os.getpid())
        cmd = self.compile_cmd + ["-x", "c++-header", os.path.join(folder, "Jit_Object.h"),
                                  "-o", tmp]
        return folder, (cmd, tmp, gch)

    def unit_source(self, files, obj_dir):
        if len(files) == 1:
            return files[0]
        path = os.path.join(obj_dir, os.path.basename(files[0])[:-len(".cpp")] + ".unit.cpp")
        text = '#include "Jit_Object.h"\n' + "".join('#include "%s"\n' % f for f in files)
        write_if_changed(path, text)
        return path

    def object_of(self, source, obj_dir):
        tag = digest(os.path.abspath(source))[:8]
        return os.path.join(obj_dir, "%s.%s.o" % (os.path.basename(source), tag))

    def current(self, obj, cmd_text):
        try:
            lines = read_record(obj)
            if lines[0] != cmd_text or not os.path.exists(obj):
                return False
            for line in lines[1:]:
                stamp, size, dep = line.split(" ", 2)
                info = os.stat(dep)
                if info.st_mtime_ns != int(stamp) or info.st_size != int(size):
                    return False
            return True
        except (OSError, ValueError):
            return False

    def record(self, obj, cmd_text, started):
        """Notes the command and the time and size of every file the object was built from; a file
        that changed while it compiled leaves no record, so the next build compiles it again. A
        file dated after the compile started is taken as it is only when it was so before (a
        file from the future, not an edit)."""
        lines = [cmd_text]
        before = self.before.get(obj, {})
        for dep in dependencies(obj + ".d"):
            path = os.path.abspath(dep)
            info = os.stat(path)
            if info.st_mtime_ns > started and before.get(path) != (info.st_mtime_ns, info.st_size):
                return
            lines.append("%d %d %s" % (info.st_mtime_ns, info.st_size, path))
        write_if_changed(obj + ".cmd", "\n".join(lines))

    def compile(self, units, obj_dir, include_dirs, once=()):
        """Objects of units (lists of files compiled as one translation unit), compiling only those
        that are out of date, side by side, and the diagnostics of those that failed: a list with
        an entry per unit, None where it compiled. once names the headers that a unit includes
        once however often its files include them."""
        make_private_dirs(obj_dir)
        folders = [self.pch_dir] if self.pch_dir else []
        if once:
            folders.append(os.path.join(obj_dir, "once"))
            once_headers(folders[-1], once)
        includes = ["-I" + d for d in folders + include_dirs]
        objects, jobs = [], []
        if self.pch_job:
            jobs.append((self.pch_job[0], None, None))
        for files in units:
            source = self.unit_source(files, obj_dir)
            obj = self.object_of(source, obj_dir)
            objects.append(obj)
            cmd = self.compile_cmd + includes + ["-c", source, "-o", obj]
            if not self.current(obj, " ".join(cmd)):
                self.before[obj] = {path: (stamp, size) for path, stamp, size in files_now(obj) or ()}
                for stale in (obj + ".cmd", obj + ".d"):  # a failed run must not list old files
                    if os.path.exists(stale):
                        os.unlink(stale)
                jobs.append((cmd + ["-MMD", "-MF", obj + ".d"], obj, " ".join(cmd)))
        failed = self.run_jobs(jobs)
        return objects, [(failed[obj], files_now(obj)) if obj in failed else None
                         for obj in objects]

    def warning_text(self):
        return "\n".join(self.warnings)

    def sources_read(self, objects, skipped):
        """(path, time in nanoseconds, size) of every file the compiler read for objects, as it was
        when they compiled, but those inside the folders skipped (generated files, the shared
        headers; the cached precompiled header, which is pruned, is no source either). An object
        without a record (a file changed while it compiled) gives its files the time -1, so that
        they count as changed."""
        skipped = list(skipped) + [self.pch_dir]
        found = {}
        for obj in objects:
            try:
                entries = [record_entry(line) for line in read_record(obj)[1:]]
            except (OSError, ValueError):
                entries = [(dep, -1, -1) for dep in dependencies_or_none(obj + ".d")]
            for path, stamp, size in entries:
                path = os.path.abspath(path)
                if not inside(path, skipped):
                    found[path] = (path, int(stamp), int(size))
        return sorted(found.values())

    def run_jobs(self, jobs):
        """Runs the compile jobs side by side; the diagnostics of each object that failed."""
        running, failed = [], {}

        def finish_first():
            cmd, obj, cmd_text, started, pid, log = running.pop(0)
            code, output = wait(pid, log)
            if obj is None:  # the precompiled header: used from the next build on, when it built
                if code == 0:
                    os.replace(self.pch_job[1], self.pch_job[2])
                elif os.path.exists(self.pch_job[1]):
                    os.unlink(self.pch_job[1])
            elif code == 0:
                self.record(obj, cmd_text, started)
                self.note(output)
            else:
                for stale in (obj, obj + ".cmd"):
                    if os.path.exists(stale):
                        os.unlink(stale)
                failed[obj] = failure(cmd, code, output)

        try:
            for cmd, obj, cmd_text in jobs:
                while len(running) >= (os.cpu_count() or 1):
                    finish_first()
                log = "%s.%d.log" % (obj or self.pch_job[1], os.getpid())
                pid, started = spawn(cmd, log)
                running.append((cmd, obj, cmd_text, started, pid, log))
        finally:  # also when a tool cannot be started: no run is left behind
            while running:
                finish_first()
        return failed

    def link(self, objects, output):
        cmd = self.link_cmd + objects + ["-o", output]
        log = output + ".log.tmp"  # removed with other leftovers when a run is killed
        code, output = wait(spawn(cmd, log)[0], log)
        if code != 0:
            from .errors import LinkError
            raise LinkError(failure(cmd, code, output))
        self.note(output)


def spawn(cmd, log):
    """Starts cmd with its output going to the file log; its process id and the time it started,
    read from the file system's clock (the log's time), as the times of sources are."""
    fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        started = os.fstat(fd).st_mtime_ns
        actions = [(os.POSIX_SPAWN_DUP2, fd, 1), (os.POSIX_SPAWN_DUP2, fd, 2)]
        return os.posix_spawnp(cmd[0], cmd, os.environ, file_actions=actions), started
    finally:
        os.close(fd)


def wait(pid, log):
    """Waits for a run that spawn started; its exit code and what it printed (the log goes)."""
    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    with open(log, "rb") as f:
        output = f.read()
    os.unlink(log)
    return code, output


def compile_error(message):
    """A new vemo.CompileError carrying message."""
    from .errors import CompileError
    return CompileError(message)
