// Where pickle finds a bound class again: its module and qualified name.
#pragma once

#include <Python.h>

// Remembers pyObj's __module__ and __qualname__ for key, replacing what key had; nothing is kept
// when they are not both texts (code run by exec without a __name__). False, with an error set,
// when pyObj lacks them.
bool RememberPickleName(const void* key, PyObject* pyObj);

// The module and qualified name remembered for key, borrowed; false (no error set) when none.
bool PickleNameOf(const void* key, PyObject*& module, PyObject*& qualname);

// The object module.qualname, importing the module when needed: a new reference, or null with
// the error of the import or attribute lookup set.
PyObject* FindByPickleName(PyObject* module, PyObject* qualname);
