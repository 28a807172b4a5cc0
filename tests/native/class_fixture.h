// Helpers for tests of bound classes: a Python class from source, described as a decorator would.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "classes/jitclassinfo.h"
#include "library/jitlib.h"

// The class named name from Python source written as module module in a fresh folder; a new
// reference.
inline PyObject* ClassFromSource(const std::string& module, const std::string& source,
                                 const char* name) {
    char tmpl[] = "/tmp/vemo_classXXXXXX";
    std::string folder = mkdtemp(tmpl);
    std::ofstream(folder + "/" + module + ".py") << source;
    PyObject* sysPath = PySys_GetObject("path");  // borrowed
    PyObject* entry = PyUnicode_FromString(folder.c_str());
    PyList_Insert(sysPath, 0, entry);
    PyObject* mod = PyImport_ImportModule(module.c_str());
    PySequence_DelItem(sysPath, 0);
    Py_DECREF(entry);
    if (mod == nullptr) PyErr_Print();
    PyObject* cls = mod ? PyObject_GetAttrString(mod, name) : nullptr;
    Py_XDECREF(mod);
    return cls;
}

// Describes cls as the class name of module 0 of lib, with settings as a decorator would.
inline void Describe(JitClassInfo& info, JitLib& lib, PyObject* cls, std::string name,
                     std::string hash, std::string nativeName = "", bool serialization = false) {
    info.SetLib(&lib);
    std::string lang = "cpp";
    info.SetLang(lang);
    JitFuncInfo wrapper;
    wrapper.SetLang(lang);
    wrapper.SetClassName(nativeName);
    if (serialization) wrapper.AddCfg("Serialization", Tavlo::Object(1));
    info.CopyNecessaryPropsFromWrapperFuncInfo(&wrapper);
    std::string fingerprints;
    ASSERT_TRUE(info.BuildClassInfo(cls, name, fingerprints));
    info.SetHash(hash);
    info.SetName(name);
}
