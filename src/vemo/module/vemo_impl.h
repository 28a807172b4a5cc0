// The module functions of vemo: each is a thin entry point that hands its arguments on.
#pragma once

#include <Python.h>

// Every function borrows args and kwargs (kwargs may be null) and returns a new reference.
PyObject* Vemo_main(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Vemo_EnableDebug(PyObject* self, PyObject* args, PyObject* kwargs);
// vemo.register(path): loads a built library into its folder's library; (host, library) addresses.
PyObject* Vemo_register(PyObject* self, PyObject* args, PyObject* kwargs);
// vemo.generate(srcs, out=None): imports the files and writes their libraries' sources; their paths.
PyObject* Vemo_Generate(PyObject* self, PyObject* args, PyObject* kwargs);
// vemo.generate_uid(): a new time-based UUID text.
PyObject* Vemo_Generate_UID(PyObject* self, PyObject* args, PyObject* kwargs);
// vemo.Init(libpath=..., libname=...): attaches the calling module to a library; 0.
PyObject* Vemo_Init(PyObject* self, PyObject* args, PyObject* kwargs);
// vemo.func(**keywords): the function decorator.
PyObject* Vemo_Function(PyObject* self, PyObject* args, PyObject* kwargs);
// vemo.object(**keywords): the class decorator.
PyObject* Vemo_Class(PyObject* self, PyObject* args, PyObject* kwargs);
// vemo.expand(srcs): a new list of the absolute paths the pattern entries srcs match in the calling
// script's folder; None without arguments.
PyObject* Vemo_Expand(PyObject* self, PyObject* args, PyObject* kwargs);
// vemo.build(*args, **kwargs): compiles and links the target the keywords describe; True.
PyObject* Vemo_Build(PyObject* self, PyObject* args, PyObject* kwargs);
// vemo.Pack(value): a new bytearray holding the packed first argument; None without arguments.
PyObject* Vemo_Pack(PyObject* self, PyObject* args, PyObject* kwargs);
// vemo.Unpack(data): the first value packed in the bytearray data; None for anything else.
PyObject* Vemo_Unpack(PyObject* self, PyObject* args, PyObject* kwargs);
// module.__getattr__(name): vemo.CompileError and vemo.LinkError, made on first use; a new
// reference, or AttributeError for any other name.
PyObject* Vemo_getattr(PyObject* self, PyObject* args, PyObject* kwargs);

// The module's function table, ending in an empty entry; each entry runs its function inside the
// error boundary.
extern PyMethodDef VemoMethods[];
