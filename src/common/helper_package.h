// vemo's helpers written in Python: the modules of the package _vemo beside the extension module.
#pragma once

#include <Python.h>

#include <string>

#include "singleton.h"

class HelperPackage : public Singleton<HelperPackage> {
public:
    // Names the folder that holds the package (the extension module's folder); set before the
    // first helper is needed.
    void SetFolder(const std::string& folder);

    // The attribute `name` of the helper module `_vemo.<moduleName>`. The module is imported on
    // first need and kept in `module` for the life of the process. A borrowed reference, or null
    // with an error set.
    PyObject* Function(const char* moduleName, PyObject*& module, const char* name);

private:
    PyObject* Package();

    std::string m_folder;
    PyObject* m_package = nullptr;  // a reference kept for the life of the process
};
