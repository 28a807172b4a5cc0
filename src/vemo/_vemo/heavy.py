"""Template instantiations of heavy standard headers kept in the user's cache: for each header of a
table, an object of explicit instantiation definitions and a header of the matching declarations,
so that a unit including that header declares them and links the object instead of instantiating
the templates itself.

A folder per compile command, compiler and table entry holds them. The object is used while its
record (the command and the time and size of every header its compile read, the object's own size
and time) still describes it; an entry whose object does not compile for this compiler and library
is noted as such, and a unit including its header then declares nothing, as if it had no entry.
"""
import os

from . import pch
from .private_dirs import cache_folder

KEPT_FOLDERS = 4  # instantiation folders kept, the most recently made ones


def _regex_search(it):
    """The function template running a match or search over iterators it: it holds the executor,
    whose class cannot be instantiated whole."""
    return ("template bool std::__detail::__regex_algo_impl<{0}, std::allocator<std::sub_match<{0}>>"
            ", char, std::regex_traits<char>>({0}, {0}, std::match_results<{0}>&, "
            "const std::basic_regex<char>&, std::regex_constants::match_flag_type, "
            "std::__detail::_RegexExecutorPolicy, bool)".format(it))


# Header name -> (the headers the object includes, the instantiations it defines).
TABLE = {
    "regex": (("regex", "string"), (
        "template class std::basic_regex<char>",
        "template class std::regex_traits<char>",
        "template class std::__detail::_Scanner<char>",
        "template class std::__detail::_Compiler<std::regex_traits<char>>",
        "template class std::__detail::_NFA<std::regex_traits<char>>",
        "template class std::regex_iterator<std::string::const_iterator>",
        _regex_search("std::string::const_iterator"),
        _regex_search("const char*"),
    )),
}


def entry_text(name):
    """The source of the object of the table's entry name."""
    headers, lines = TABLE[name]
    return "".join("#include <%s>\n" % h for h in headers) + "".join(l + ";\n" for l in lines)


def declarations(name):
    """The header declaring what the object of entry name defines."""
    return "#pragma once\n" + "".join("extern %s;\n" % l for l in TABLE[name][1])


class Entry:
    """The cached instantiations of one header for one compile command. Those made when vemo was
    installed (installed) compile in their folder, by names relative to it, as the installer's
    folder is not the one they end up in."""

    def __init__(self, name, folder, compile_cmd, installed=False):
        self.name, self.folder = name, folder
        self.source = os.path.join(folder, name + ".inst.cpp")
        self.obj = os.path.join(folder, name + ".inst.o")
        self.header = os.path.join(folder, name + ".h")
        if installed:
            self.cmd = compile_cmd + ["-c", name + ".inst.cpp", "-o", name + ".inst.o"]
        else:
            self.cmd = compile_cmd + ["-c", self.source, "-o", self.obj]
        self.cmd_text = " ".join(self.cmd)

    def texts_current(self):
        """Whether the source and the header of declarations hold this table's text."""
        from .toolchain import read_text  # here: the tool chain imports this module
        try:
            return (read_text(self.source) == entry_text(self.name)
                    and read_text(self.header) == declarations(self.name))
        except OSError:
            return False

    def failed_before(self):
        """Whether the object failed to compile with exactly this command."""
        try:
            with open(self.failed_note(), "rb") as f:
                return f.read() == self.cmd_text.encode("utf-8", "surrogateescape")
        except OSError:
            return False

    def failed_note(self):
        return os.path.join(self.folder, "failed")

    def note_failure(self):
        from .toolchain import write_if_changed  # here: the tool chain imports this module
        try:
            write_if_changed(self.failed_note(), self.cmd_text)
        except OSError:
            pass


def open_entry(name, compile_cmd, key):
    """The entry of header name for compile_cmd in the folder of key, its source and declarations
    written; None when there is no cache this user can trust and write."""
    root = cache_folder("inst")
    folder = pch.open_folder(key, root)
    if folder is None or not pch.writable(folder):
        return None
    from .toolchain import write_if_changed  # here: the tool chain imports this module
    entry = Entry(name, folder, compile_cmd)
    try:
        write_if_changed(entry.source, entry_text(name))
        write_if_changed(entry.header, declarations(name))
    except OSError:
        return None
    pch.prune_cache(folder, KEPT_FOLDERS)
    return entry
