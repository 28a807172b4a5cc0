// The module file of a decorator's caller, interactive cells included.
#pragma once

#include <string>

class JitLib;

// The module file of the Python code calling a decorator: its __file__ or, for code typed into a
// Jupyter cell or at the IPython prompt (no __file__, its source in the interpreter's line
// cache), the module of the cell library under vemo's cache, one per working folder. False, with
// an error set, when there is neither (RuntimeError for python -c, piped stdin, exec).
bool GetCallerDecoratedFile(std::string& file);

// When file is a cell module file, adds the working folder of the kernel that ran the cell to
// lib's include folders (once), so that cells include the headers beside their notebook.
void AddCellIncludeDir(const std::string& file, JitLib* lib);
