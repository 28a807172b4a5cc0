"""What runs of compilers and linkers print, and the errors a failing run raises."""


def errors():
    """The compiler objects' error types: distutils', or setuptools' copy where distutils is gone.
    Imported only when needed."""
    try:
        import distutils.errors as found
    except ImportError:
        import setuptools._distutils.errors as found
    return found


def failure(cmd, code, output):
    """The message of a run of cmd that exited with code after printing output (bytes): all that
    it printed, its first diagnostic leading, then the command."""
    text = output.decode("utf-8", "replace").rstrip()
    ran = "command %r failed with exit code %d" % (" ".join(cmd), code)
    return "%s\n%s" % (text, ran) if text else ran


class ToolRuns:
    """Collects what runs that succeeded printed (their warnings), in the order they finished."""

    def __init__(self):
        self.warnings = []

    def note(self, output):
        text = output.decode("utf-8", "replace").rstrip()
        if text:
            self.warnings.append(text)
