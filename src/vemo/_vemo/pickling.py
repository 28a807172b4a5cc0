"""Pickling of decorated functions by reference: a worker imports the function's module and finds
the function under its qualified name, as pickle does for Python functions."""
import importlib


class _Owner:
    """What a pickled native function's owner loads as: pickle rebuilds the function as
    getattr(owner, <its method name>), and every name gives the function found."""
    __slots__ = ("function",)

    def __init__(self, function):
        self.function = function

    def __getattr__(self, name):
        return self.function


def function_owner(module, qualname):
    """The owner of the function module.qualname, importing the module when needed."""
    found = importlib.import_module(module)
    for part in qualname.split("."):
        found = getattr(found, part)
    return _Owner(found)


def import_record_module(library, module, cls):
    """Imports the module a Pack record of a bound class names, so that its decorator binds the
    class: the module by its name, else as a module of the package named like its library (the
    library of a folder is named after the folder). What the module raises is raised; ImportError
    when neither can be found."""
    for name in (module, library + "." + module):
        if not all(part.isidentifier() for part in name.split(".")):
            continue
        try:
            importlib.import_module(name)
            return
        except ModuleNotFoundError as e:
            if e.name != name and not name.startswith(str(e.name) + "."):
                raise  # the module was found but needs one that is missing
    raise ImportError(f"vemo.Unpack: cannot rebuild an instance of class {cls!r} "
                      f"(Tavlo::{library}.{module}.{cls}): no module {module!r} or "
                      f"'{library}.{module}' can be imported to bind it", name=module)
