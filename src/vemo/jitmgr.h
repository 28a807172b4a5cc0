// JITManager: the module object, the module root folder and the table of libraries.
#pragma once

#include <Python.h>

#include <map>
#include <string>

#include "singleton.h"

class JitLib;

class JITManager : public Singleton<JITManager> {
public:
    JITManager();
    ~JITManager() override;

    void Init() {}
    void SetPath(std::string path) { mModuleRootFolder = path; }
    std::string& GetPath() { return mModuleRootFolder; }
    std::string GetCompilerPath() { return mCompiler_Path; }
    void SetThisModule(PyObject* module) { mThisModule = module; }
    PyObject* GetThisModule() { return mThisModule; }

private:
    PyObject* mThisModule;  // no reference of its own
    std::string mCompiler_Path;
    std::string mModuleRootFolder;
    std::map<std::string, JitLib*> mJitlibs;
};
