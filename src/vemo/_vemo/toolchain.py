"""The tool chain for generated C++: the interpreter's compile and link commands from sysconfig,
object files reused while their sources and command are unchanged, one translation unit per module
and a cached precompiled Jit_Object.h.

Commands follow the interpreter's configuration exactly as its compiler objects would (CC, CFLAGS,
CCSHARED, LDSHARED and their environment overrides), except that debug information is only
produced for debug builds, signed overflow is left undefined, as C++ code expects, and libraries
link with the gold linker where there is one and the command names no linker of its own.

An object is reused when its recorded command equals the current one and every file it was built
from (the compiler's own dependency list) still has the time it had when it compiled.
"""
import os
import sysconfig
import time
import zlib

from . import heavy, pch
from .leftovers import remove_leftovers
from .private_dirs import cache_folder, make_private_dirs
from .tool_runs import ToolRuns, failure

HEADERS = ("Jit_Host.h", "Jit_Object.h")
# Flags of every generated unit: a function reaching its end without returning a value is an error.
GENERATED_CODE_FLAGS = ["-Werror=return-type"]
KEPT_FOLDER_HEADERS = 4  # precompiled headers of include lists kept in the cache, the newest ones


def split(text):
    """The words of a configured command, quoted as a shell quotes them."""
    if any(ch in text for ch in "'\"\\"):
        import shlex  # only for settings that quote
        return shlex.split(text)
    return text.split()


def digest(text):
    data = text.encode("utf-8", "surrogateescape")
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
    """words without -fwrapv, and with debug information and checked array access only for a debug
    build."""
    kept = [w for w in words if w != "-fwrapv" and not w.startswith("-g")]
    return kept + ["-g", "-DTAVLO_DEBUG"] if debug else kept


def on_path(name):
    """Whether a program name is on the PATH (the compiler runs a linker found there)."""
    return any(os.access(os.path.join(folder, name), os.X_OK)
               for folder in os.environ.get("PATH", os.defpath).split(os.pathsep) if folder)


def with_fast_linker(words):
    """words (a link command) linking with gold when the compiler can run it and words name no
    linker: it links a library against the C++ runtime about three times as fast as the default."""
    if not on_path("ld.gold") or any(w.startswith("-fuse-ld=") for w in words):
        return list(words)
    return list(words) + ["-fuse-ld=gold"]


def link_command(link_cmd, debug):
    """The command generated libraries link with: link_cmd (config_commands' second) tuned as the
    compile command is, and with the faster linker where there is one."""
    return with_fast_linker(tune(link_cmd, debug))


def pch_key(compile_cmd, header_dir):
    """The key of the precompiled Jit_Object.h for compile_cmd (the command, the compiler it runs
    and the text of the shared headers), and those texts; OSError when a header cannot be read."""
    texts = [read_text(os.path.join(header_dir, name)) for name in HEADERS]
    return digest("\0".join([" ".join(compile_cmd), tool_identity(compile_cmd[0])] + texts)), texts


def read_text(path):
    """The text of a file; bytes that are not UTF-8 stand for themselves as file names do."""
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "surrogateescape")


def write_if_changed(path, text):
    """Writes text to path unless the file holds it already (a file that cannot be read or decoded
    holds something else); a reader never sees half a file."""
    data = text.encode("utf-8", "surrogateescape")
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def read_record(obj):
    """The lines of an object's record: its command, then "<time> <size> <path>" per file."""
    return read_text(obj + ".cmd").split("\n")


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
    """The files a make-style dependency file lists after its target, its escapes undone."""
    words = make_words(read_text(dep_file).replace("\\\n", " "))
    for i, word in enumerate(words):
        if word.endswith(":"):
            return words[i + 1:]
    return []


def make_words(text):
    """The words of a make rule: "$$" stands for "$"; a space, tab or "#" after 2N+1 backslashes
    for N backslashes and that character (the compiler does not double the backslashes before a
    "#"); other backslashes stand for themselves."""
    words, word, i = [], "", 0
    while i < len(text):
        ch = text[i]
        if ch == "\\":
            run = len(text) - i - len(text[i:].lstrip("\\"))
            after = text[i + run:i + run + 1]
            if after in (" ", "\t") and run % 2:
                word, i = word + "\\" * (run // 2) + after, i + run + 1
            elif after == "#":
                word, i = word + "\\" * (run - 1) + "#", i + run + 1
            else:
                word, i = word + "\\" * (run // 2 if after in (" ", "\t") else run), i + run
            continue
        if ch == "$" and text[i + 1:i + 2] == "$":
            word, i = word + "$", i + 2
            continue
        if ch.isspace():
            if word:
                words.append(word)
            word = ""
        else:
            word += ch
        i += 1
    return words + ([word] if word else [])


def include_line(path, folder):
    """An #include of path from a file in folder: by the path, by its name relative to folder, or
    by the path in angle brackets, whichever first can be written (a double quote ends a quoted
    include name, a ">" an angled one, and neither can hold a line break); a backslash in an
    include name stands for itself."""
    relative = os.path.relpath(path, folder)
    for text, bad in (('"%s"' % path, '"\n'), ('"%s"' % relative, '"\n'), ("<%s>" % path, ">\n")):
        if not any(ch in text[1:-1] for ch in bad):
            return "#include %s\n" % text
    raise ValueError("vemo: cannot include %r: its name holds a line break, or both a double quote "
                     "and a \">\"" % path)


def refuse_line_breaks(paths):
    """ValueError for the first path holding a line break: the records of a build hold a path a
    line, and the compiler's dependency files cannot write one."""
    for path in paths:
        if "\n" in path:
            raise ValueError("vemo: cannot build with %r: a path holding a line break cannot be "
                             "recorded" % path)


def once_headers(folder, names, declared):
    """Stand-ins in folder for the headers a module's code and stub files both include: each
    includes the real header once per translation unit, so that a header without include guards
    compiles as it did when the two files were units of their own. Names that cannot stand below
    folder (absolute, or going up) get none. declared maps a name to the header of cached
    instantiations that the stand-in includes after the real one."""
    for name in names:
        parts = name.split("/")
        if os.path.isabs(name) or ".." in parts or name == "Jit_Object.h":
            continue
        path = os.path.join(folder, *parts)
        make_private_dirs(os.path.dirname(path))
        after = include_line(declared[name], folder) if name in declared else ""
        write_if_changed(path, '#pragma once\n#include_next "%s"\n' % name + after)


def standard_headers(names, include_dirs):
    """The include lines of the names at the start of a folder's include list that are standard
    headers: in angle brackets, or found in none of include_dirs (nor by a path of their own). A
    header of the user's ends the run: it may change what the ones after it mean."""
    lines = []
    for name in names:
        if name.startswith("<") and name.endswith(">"):
            lines.append("#include %s\n" % name)
        elif os.path.isabs(name) or any(os.path.exists(os.path.join(d, name))
                                        for d in include_dirs):
            break
        else:
            lines.append('#include "%s"\n' % name)
    return lines


def folder_header(gch):
    """The header beside a folder's precompiled header: its text, put there only once the
    precompiled header is, since units find either before the shared one."""
    return gch[:-len(".gch")]


def folder_wrapper(gch):
    """The text a folder's precompiled header is made from."""
    return os.path.join(os.path.dirname(gch), "Jit_Object_pch.h")


def folder_wrapper_text(shared, names):
    """The text of a folder's precompiled header: shared, the include line of Jit_Object.h, then the
    standard headers' include lines names."""
    return ("#ifndef TAVLO_FOLDER_PCH\n#define TAVLO_FOLDER_PCH\n" + shared + "".join(names) +
            "#endif\n")


def header_name(line):
    """The header an include line (as standard_headers gives it) names, without its quotes."""
    return line.split(None, 1)[1].strip()[1:-1]


def installed_header_path(pch_dir, names):
    """Where vemo's installer puts the precompiled header of the include lines names, in the folder
    of its precompiled Jit_Object.h. A standard header is named in angle brackets there, and either
    way here: the header's folder has no file of that name, so both find the same one."""
    angled = ["#include <%s>\n" % header_name(line) for line in names]
    return os.path.join(pch_dir, "includes", digest("".join(angled)), "Jit_Object.h.gch")


def installed_header_command(compile_cmd):
    """The command the installer makes a folder's precompiled header with, in its folder."""
    return compile_cmd + ["-x", "c++-header", "Jit_Object_pch.h", "-o", "Jit_Object.h.gch"]


def temporary(path):
    """The name under which this process writes path before renaming it into place."""
    return "%s.%d.tmp" % (path, os.getpid())


def deps_file(obj):
    return obj + ".d"


def take(tmp, path):
    """Renames tmp into place as path; a missing tmp leaves path as it is."""
    if os.path.exists(tmp):
        os.replace(tmp, path)


def remove(path):
    if os.path.exists(path):
        os.unlink(path)


def inside(path, folders):
    return any(path.startswith(folder + os.sep) for folder in folders if folder)


class Toolchain(ToolRuns):
    def __init__(self, debug, header_dir, extra_args):
        super().__init__()
        self.pch_key = None
        self.pch_installed = False  # pch_dir is the folder made when vemo was installed
        compile_cmd, link_cmd = config_commands()
        self.compile_cmd = tune(compile_cmd, debug) + GENERATED_CODE_FLAGS + list(extra_args)
        self.link_cmd = link_command(link_cmd, debug)
        self.pch_dir, self.pch_job = self.prepare_pch(header_dir)
        self.pch_failed = False  # a unit could not read the precompiled header
        self.folder_gch = None  # the precompiled header of the folder's own includes, if any
        self.folder_installed = False  # folder_gch was made when vemo was installed
        self.before = {}  # per object compiled, its files as they were before it compiled
        self.heavy_names = []  # the include list's headers that the heavy-header table names
        self.heavy = {}  # header name -> heavy.Entry whose object this build links
        self.heavy_failed = False  # an entry's object did not compile in this build
        self.seen = {}  # path -> os.stat of it, for the checks of one pass before its jobs run

    def prepare_pch(self, header_dir):
        """A folder holding Jit_Object.h, Jit_Host.h and, once built, the precompiled header,
        keyed by the compile command and the headers' text, and the job that builds the header
        when it is missing or not whole; (None, None) when there is no cache this user can trust
        and use."""
        try:
            key, texts = pch_key(self.compile_cmd, header_dir)
        except OSError:
            return None, None
        self.pch_key, self.header_dir = key, header_dir
        installed = pch.installed_folder(header_dir, key)
        if installed is not None:  # made when vemo was installed, for exactly this command
            self.pch_installed = True
            return installed, None
        folder = pch.open_folder(key)
        if folder is None:
            return None, None
        try:
            for name, text in zip(HEADERS, texts):
                write_if_changed(os.path.join(folder, name), text)
        except OSError:
            return None, None
        remove_leftovers(folder)
        gch = os.path.join(folder, "Jit_Object.h.gch")
        if pch.usable(gch):
            return folder, None
        if not pch.writable(folder):
            return None, None
        pch.drop(gch)
        if os.path.lexists(gch):  # a header that is not whole and stays: the folder is not used
            return None, None
        pch.prune_cache(folder)
        tmp = temporary(gch)
        cmd = self.compile_cmd + ["-x", "c++-header", os.path.join(folder, "Jit_Object.h"),
                                  "-o", tmp]
        return folder, (cmd, tmp, gch)

    def unit_source(self, files, obj_dir):
        if len(files) == 1:
            return files[0]
        path = os.path.join(obj_dir, os.path.basename(files[0])[:-len(".cpp")] + ".unit.cpp")
        text = '#include "Jit_Object.h"\n' + "".join(include_line(f, obj_dir) for f in files)
        write_if_changed(path, text)
        return path

    def object_of(self, source, obj_dir):
        tag = digest(os.path.abspath(source))[:8]
        return os.path.join(obj_dir, "%s.%s.o" % (os.path.basename(source), tag))

    def current(self, obj, cmd_text, keyed=()):
        """Whether obj was built by cmd_text from files that keep the time and size its record
        notes; the files keyed (paths as records hold them) count as they are, their text being
        part of the key of obj's folder. A pass checks all its objects before any of its jobs
        runs, so a file that several objects were built from (a standard header) is looked at
        once per pass."""
        try:
            lines = read_record(obj)
            if lines[0] != cmd_text or not os.path.exists(obj):
                return False
            for line in lines[1:]:
                stamp, size, dep = line.split(" ", 2)
                if dep in keyed:
                    continue
                info = self.seen.get(dep)
                if info is None:
                    info = self.seen[dep] = os.stat(dep)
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
        for dep in dependencies(deps_file(obj)):
            path = os.path.abspath(dep)
            info = os.stat(path)
            if info.st_mtime_ns > started and before.get(path) != (info.st_mtime_ns, info.st_size):
                return
            lines.append("%d %d %s" % (info.st_mtime_ns, info.st_size, path))
        write_if_changed(obj + ".cmd", "\n".join(lines))

    def compile(self, units, obj_dir, include_dirs, once=(), includes=()):
        """Objects of units (lists of files compiled as one translation unit), compiling only those
        that are out of date, side by side, and the diagnostics of those that failed: a list with
        an entry per unit, None where it compiled. once names the headers that a unit includes
        once however often its files include them; includes the folder's include list, which
        every unit includes right after Jit_Object.h: the standard headers at its start are
        precompiled with it for the folder. A precompiled header that a unit could not read is
        dropped and the units compile once more without it."""
        refuse_line_breaks([obj_dir] + list(include_dirs) + [f for files in units for f in files])
        make_private_dirs(obj_dir)
        remove_leftovers(obj_dir)
        self.seen = {}
        folder_job = self.prepare_folder_pch(standard_headers(includes, include_dirs))
        heavy_jobs = self.prepare_heavy(includes, include_dirs)
        found = self.compile_units(units, obj_dir, include_dirs, once, folder_job, heavy_jobs)
        if self.heavy_failed:  # the units declared what no object defines: they compile again
            self.heavy_failed = False
            found = self.compile_units(units, obj_dir, include_dirs, once, None)
        if self.pch_failed:
            if not self.pch_installed:  # the installed one is not this build's to remove
                pch.drop(os.path.join(self.pch_dir, "Jit_Object.h.gch"))
            if self.folder_gch and not self.folder_installed:
                for stale in (folder_header(self.folder_gch), self.folder_gch + ".cmd",
                              self.folder_gch):
                    remove(stale)
            self.pch_dir, self.pch_job, self.pch_failed, self.folder_gch = None, None, False, None
            self.pch_installed = self.folder_installed = False
            found = self.compile_units(units, obj_dir, include_dirs, once, None)
        return found

    def prepare_heavy(self, includes, include_dirs):
        """The entries of the heavy-header table that the include list names (as a standard
        header, not one of the user's), in self.heavy, and the jobs that compile the objects of
        those that are not current. An entry that failed with this command before is left out."""
        jobs = []
        for line in standard_headers(includes, include_dirs):
            name = header_name(line)
            if name not in heavy.TABLE or name in self.heavy_names:
                continue
            self.heavy_names.append(name)
            installed = self.installed_heavy(name)
            if installed is not None:
                self.heavy[name] = installed
                continue
            key = digest("\0".join([" ".join(self.compile_cmd),
                                     tool_identity(self.compile_cmd[0]), heavy.entry_text(name)]))
            entry = heavy.open_entry(name, self.compile_cmd, key)
            if entry is None or entry.failed_before():
                continue
            self.heavy[name] = entry
            if pch.usable(entry.obj) and self.current(entry.obj, entry.cmd_text):
                continue
            # Another build may be linking the object there: the new one replaces it whole.
            run = entry.cmd[:-1] + [temporary(entry.obj), "-MD", "-MF",
                                    temporary(deps_file(entry.obj))]
            jobs.append((run, entry.obj, entry.cmd_text))
        return jobs

    def installed_heavy(self, name):
        """The entry of name whose object was made when vemo was installed, when it is there whole,
        trusted and current; else None."""
        if not self.pch_installed:
            return None
        entry = heavy.Entry(name, os.path.join(self.pch_dir, "inst"), self.compile_cmd, True)
        whole = entry.texts_current() and self.installed_current(entry.obj, entry.cmd_text)
        return entry if whole else None

    def installed_current(self, path, cmd_text):
        """Whether a file made when vemo was installed is trusted and whole, in a trusted folder,
        and its record (the command cmd_text, the files it was made from) still describes it."""
        return (pch.trusted(os.path.dirname(path), True) and pch.installed_whole(path)
                and self.current(path, cmd_text))

    def heavy_entry(self, obj):
        return next((e for e in self.heavy.values() if e.obj == obj), None)

    def prepare_folder_pch(self, names):
        """The job that precompiles Jit_Object.h and the standard headers names (include lines) for
        a folder's units, when that header is missing or not current; None when it is current or
        there is none to make. It lives in the user's cache, shared by every folder with the same
        standard includes, in a folder keyed by the compile command, the compiler, the shared
        headers' place and text and names, and is current while every file it was made from but
        the shared headers keeps its time and size, as an object is. Units look for it first; one
        that is not there yet or cannot be used leaves them to the shared header."""
        if not names or self.pch_key is None:
            return None
        installed = self.installed_folder_header(names)
        self.folder_installed = installed is not None
        if installed is not None:
            self.folder_gch = installed
            return None
        key = digest("\0".join([self.pch_key, self.header_dir] + list(names)))
        folder = pch.open_folder(key, cache_folder("includes"))
        if folder is None or not pch.writable(folder):
            return None
        remove_leftovers(folder)
        self.folder_gch = gch = os.path.join(folder, "Jit_Object.h.gch")
        wrapper = folder_wrapper(gch)
        write_if_changed(wrapper, folder_wrapper_text(
            include_line(os.path.join(self.header_dir, "Jit_Object.h"), folder), names))
        cmd = self.compile_cmd + ["-x", "c++-header", wrapper, "-o", gch]
        # The shared headers' text is in the key: rewritten as they were (vemo installed again),
        # they leave the header current.
        shared = {os.path.abspath(os.path.join(self.header_dir, name)) for name in HEADERS}
        if self.current(gch, " ".join(cmd), shared) and os.path.exists(folder_header(gch)):
            return None
        # No unit reads a header out of date, nor the header's text without it.
        for stale in (folder_header(gch), gch + ".cmd", gch, deps_file(gch)):
            remove(stale)
        pch.prune_cache(folder, KEPT_FOLDER_HEADERS)
        run = cmd[:-1] + [temporary(gch), "-MD", "-MF", temporary(deps_file(gch))]
        return run, gch, " ".join(cmd)

    def installed_folder_header(self, names):
        """The precompiled header of the include lines names made when vemo was installed, when it
        is there whole, trusted and current (its record as an object's, but for the installed
        files, whose text is in its folder's key and name); else None."""
        if not self.pch_installed:
            return None
        gch = installed_header_path(self.pch_dir, names)
        cmd_text = " ".join(installed_header_command(self.compile_cmd))
        whole = os.path.exists(folder_header(gch)) and self.installed_current(gch, cmd_text)
        return gch if whole else None

    def compile_units(self, units, obj_dir, include_dirs, once, folder_job, heavy_jobs=()):
        # The folder's header is looked for first, also before it is made: the commands stay the
        # same once it is there.
        folders = [os.path.dirname(self.folder_gch)] if self.folder_gch else []
        folders += [self.pch_dir] if self.pch_dir else []
        # A header of the heavy-header table has a stand-in however the include list names it:
        # the stand-in declares the instantiations when there are cached ones.
        wrapped = list(once) + [name for name in self.heavy_names if name not in once]
        once_dir = os.path.join(obj_dir, "once")
        for name in heavy.TABLE:  # one an earlier include list made would declare them
            if name not in wrapped:
                remove(os.path.join(once_dir, name))
        if wrapped:
            folders.append(once_dir)
            once_headers(once_dir, wrapped,
                         {name: entry.header for name, entry in self.heavy.items()})
        includes = ["-I" + d for d in folders + include_dirs]
        objects, jobs = [], list(heavy_jobs)  # the longest compiles start first
        # With a heavy header every unit would parse it for about a second: the folder's header
        # is made first, and the units wait for it. Otherwise it only serves later builds.
        first = folder_job if folder_job and self.heavy_names else None
        if first:
            jobs.append((first[0], first[1], first[2]))
        if self.pch_job:
            jobs.append((self.pch_job[0], None, None))
        for files in units:
            source = self.unit_source(files, obj_dir)
            obj = self.object_of(source, obj_dir)
            objects.append(obj)
            cmd = self.compile_cmd + includes + ["-c", source, "-o", obj]
            if not self.current(obj, " ".join(cmd)):
                self.before[obj] = {path: (stamp, size) for path, stamp, size in files_now(obj) or ()}
                for stale in (obj + ".cmd", deps_file(obj)):  # a failed run must not list old files
                    remove(stale)
                run = cmd[:-1] + [temporary(obj), "-MMD", "-MF", temporary(deps_file(obj))]
                jobs.append((run, obj, " ".join(cmd)))
        failed = self.run_jobs(jobs, None if first else folder_job, first and first[1])
        self.seen = {}  # the jobs ran: a later pass looks again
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
        skipped = list(skipped) + [self.pch_dir] + [e.folder for e in self.heavy.values()]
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

    def run_jobs(self, jobs, side=None, barrier=None):
        """Runs the compile jobs side by side; the diagnostics of each object that failed. side is
        a job that only serves later builds (the folder's precompiled header): it runs on a core
        of its own beside the others and is given up if it has not finished when they have, so a
        build never waits for it. The jobs after the one making the object barrier start once it
        has ended."""
        running, failed = [], {}
        slots = os.cpu_count() or 1
        beside = []
        barrier_started = False

        def finish(cmd, obj, cmd_text, started, code, output):
            if obj is None:  # the precompiled header: used from the next build on, when it built
                if code == 0:
                    pch.accept(self.pch_job[1], self.pch_job[2])
                else:
                    remove(self.pch_job[1])
                return
            # Only the build that started a compile puts its object in place, once it compiled and
            # before its record vouches for it: a compile left running by a killed build never
            # overwrites a newer object.
            take(temporary(deps_file(obj)), deps_file(obj))
            entry = self.heavy_entry(obj)
            if entry is not None:
                finish_heavy(entry, cmd_text, started, code, output)
                return
            if code == 0:
                os.replace(temporary(obj), obj)
                self.record(obj, cmd_text, started)
                self.note(output)
                if obj == self.folder_gch:  # the header a unit that reads it includes again
                    write_if_changed(folder_header(obj), read_text(folder_wrapper(obj)))
                return
            for stale in (temporary(obj), obj, obj + ".cmd"):
                remove(stale)
            self.pch_failed = self.pch_failed or bool(self.pch_dir and obj != self.folder_gch and
                                                      pch.failed_on_header(output))
            failed[obj] = failure(cmd, code, output)

        def finish_heavy(entry, cmd_text, started, code, output):
            """An entry's object compiled (put in place with its size and time, then its record)
            or not (noted as failing for this command: nothing declares it again)."""
            if code == 0:
                pch.accept(temporary(entry.obj), entry.obj)
                self.record(entry.obj, cmd_text, started)
                return
            remove(temporary(entry.obj))
            if code > 0:  # not a compile that was stopped
                entry.note_failure()
            self.heavy_failed = True
            del self.heavy[entry.name]

        def finish_first():
            cmd, obj, cmd_text, started, pid, log = running.pop(0)
            finish(cmd, obj, cmd_text, started, *wait(pid, log))

        def finish_ended():
            """Finishes the runs that have ended, after a short wait when none has."""
            ended_any = False
            for entry in list(running):
                ended, status = os.waitpid(entry[4], os.WNOHANG)
                if ended:
                    running.remove(entry)
                    finish(*entry[:4], *collect(status, entry[5]))
                    ended_any = True
            if not ended_any:
                time.sleep(0.005)

        def finish_any():
            """Waits for a free core: a run that ends, or the side job."""
            while True:
                settle_side(False)
                if len(running) + len(beside) < slots:
                    return
                finish_ended()

        def settle_side(give_up):
            """Finishes the side job when it has ended, or, when give_up, ends it."""
            if not beside:
                return
            cmd, obj, cmd_text, started, pid, log = beside[0]
            ended, status = os.waitpid(pid, os.WNOHANG)
            if not ended:
                if not give_up:
                    return
                import signal  # only to give a job up: the module is slow to import
                try:
                    os.killpg(pid, signal.SIGKILL)  # the compiler and the programs it started
                except ProcessLookupError:
                    pass
                status = os.waitpid(pid, 0)[1]
                remove(temporary(deps_file(obj)))  # a header given up leaves nothing
            beside.clear()
            with open(log, "rb") as f:
                output = f.read()
            os.unlink(log)
            finish(cmd, obj, cmd_text, started, os.waitstatus_to_exitcode(status), output)

        try:
            if side and jobs and slots > 1:
                log = "%s.%d.log" % (side[1], os.getpid())
                pid, started = spawn(side[0], log, own_group=True)
                beside.append((side[0], side[1], side[2], started, pid, log))
            for cmd, obj, cmd_text in jobs:
                if len(running) + len(beside) >= slots:
                    finish_any()
                while barrier_started and any(entry[1] == barrier for entry in running):
                    finish_ended()
                barrier_started = barrier_started or (barrier is not None and obj == barrier)
                log = "%s.%d.log" % (obj or self.pch_job[1], os.getpid())
                pid, started = spawn(cmd, log)
                running.append((cmd, obj, cmd_text, started, pid, log))
        finally:  # also when a tool cannot be started: no run is left behind
            while running:
                finish_first()
            settle_side(True)
        return failed

    def link(self, objects, output):
        cmd = self.link_cmd + objects + [e.obj for e in self.heavy.values()] + ["-o", output]
        log = output + ".log.tmp"  # removed with other leftovers when a run is killed
        code, output = wait(spawn(cmd, log)[0], log)
        if code != 0:
            from .errors import LinkError
            raise LinkError(failure(cmd, code, output))
        self.note(output)


def spawn(cmd, log, own_group=False):
    """Starts cmd with its output going to the file log, in a process group of its own when
    own_group; its process id and the time it started, read from the file system's clock (the
    log's time), as the times of sources are."""
    fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        started = os.fstat(fd).st_mtime_ns
        actions = [(os.POSIX_SPAWN_DUP2, fd, 1), (os.POSIX_SPAWN_DUP2, fd, 2)]
        group = {"setpgroup": 0} if own_group else {}
        return os.posix_spawnp(cmd[0], cmd, os.environ, file_actions=actions, **group), started
    finally:
        os.close(fd)


def wait(pid, log):
    """Waits for a run that spawn started; its exit code and what it printed (the log goes)."""
    return collect(os.waitpid(pid, 0)[1], log)


def collect(status, log):
    """The exit code of a run that ended with status and what it printed (the log goes)."""
    code = os.waitstatus_to_exitcode(status)
    with open(log, "rb") as f:
        output = f.read()
    os.unlink(log)
    return code, output


def compile_error(message):
    """A new vemo.CompileError carrying message."""
    from .errors import CompileError
    return CompileError(message)
