"""Finding the class of a Pack record or a pickled instance again by the module that binds it."""
import importlib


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
