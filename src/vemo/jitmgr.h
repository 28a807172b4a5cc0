// JITManager: the module object, the module root folder and the table of libraries.
#pragma once

#include <Python.h>

#include <map>
#include <string>

#include "jitfuncinfo.h"
#include "singleton.h"

class JitLib;

// True when name can name a library file inside its folder; else false, with ValueError naming
// the caller, for a name holding a path separator, ".." or a NUL.
bool CheckLibName(const std::string& name, const char* caller);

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

    // The library table (jitmgr_libs.cpp).
    JitLib* GetOrCreateLib(bool addModule, std::string callerPyFile, std::string strLibName,
                           int* pModuleIndex);
    JitLib* SearchLibBySharedLibName(std::string name);
    // vemo.Init; false, with an error set, when the caller has no module file, the library name
    // is not a plain file name, or the library file it names is missing or cannot be loaded.
    bool Init(PyObject* args, PyObject* kwargs);

    // The function decorator (jitmgr_func.cpp). Each returns a new reference, or null with an error.
    PyObject* CreateFuncWrapper(PyObject* args, PyObject* kwargs);
    bool ParsePyModuleInfo(PyObject* kwargs, std::string& strModuleFileName,
                           std::string& strLangType, std::string& strLibName);
    void ParseKWArgs(JitLib* pLib, LangType langType, JitFuncInfo* funcInfo, PyObject* kwargs);

private:
    PyObject* mThisModule;  // no reference of its own
    std::string mCompiler_Path;
    std::string mModuleRootFolder;
    std::map<std::string, JitLib*> mJitlibs;
};
