// The source text of a decorated function, read from its file without importing inspect.
#pragma once

#include <Python.h>

#include <string>

// The text inspect.getsource(pyFunc) gives (decorators, header and body, with their line ends), the
// file it is in and the line of the function's first decorator. Read straight from the function's file; sources that
// cannot be read that way go through inspect. False, with the error set, when there is none.
bool ReadFunctionSource(PyObject* pyFunc, std::string& source, std::string& file, int& line);
