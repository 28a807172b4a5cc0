"""The errors of failed builds, exported by vemo as vemo.CompileError and vemo.LinkError.

Each derives from the compiler objects' error of the same name where distutils (or setuptools' copy
of it) is there, so that an except clause written for those keeps catching vemo's. Imported only
when a build fails or a program names one of them.
"""
from .tool_runs import errors


def _base(name):
    try:
        return getattr(errors(), name)
    except ImportError:
        return Exception


class CompileError(_base("CompileError")):
    """The compiler failed on generated or user code; the message holds its diagnostics, which
    name the Python file and line of a native body."""


class LinkError(_base("LinkError")):
    """The linker failed; the message holds its diagnostics."""


CompileError.__module__ = LinkError.__module__ = "vemo"
