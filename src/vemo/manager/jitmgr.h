// JITManager: the module object, the module root folder and the table of libraries.
#pragma once

#include <Python.h>

#include <map>
#include <string>

#include "describe/jitfuncinfo.h"
#include "singleton.h"

class JitLib;
class JitClassInfo;

// True when name can name a library file inside its folder; else false, with ValueError naming
// the caller, for a name holding a path separator, ".." or a NUL.
bool CheckLibName(const std::string& name, const char* caller);

class JITManager : public Singleton<JITManager> {
public:
    JITManager();
    ~JITManager() override;

    void SetPath(std::string path) { mModuleRootFolder = path; }
    std::string& GetPath() { return mModuleRootFolder; }
    void SetThisModule(PyObject* module) { mThisModule = module; }
    PyObject* GetThisModule() { return mThisModule; }

    // vemo.generate, vemo.generate_uid and vemo.register (jitmgr_generate.cpp). Each borrows its
    // arguments and returns a new reference, or null with an error set.
    PyObject* Generate(PyObject* args, PyObject* kwargs);
    PyObject* Generate_UID(PyObject* args, PyObject* kwargs);
    PyObject* Register(PyObject* args, PyObject* kwargs);

    // The vcvarsall.bat of the newest Visual C++ under the two installation roots, or under one root
    // (jitmgr_vc.cpp). False, with vc_init_file unchanged, when there is none.
    bool SearchVC_Compiler(std::string& vc_init_file);
    bool SearchVC_CompilerWithPath(std::string root, std::string& vc_init_file);

    // The library table (jitmgr_libs.cpp).
    JitLib* GetOrCreateLib(bool addModule, std::string callerPyFile, std::string strLibName,
                           int* pModuleIndex);
    JitLib* SearchLibBySharedLibName(std::string name);
    // vemo.Init; false, with an error set, when the caller has no module file, the library name
    // is not a plain file name, or the library file it names is missing or cannot be loaded.
    bool Init(PyObject* args, PyObject* kwargs);

    // The function decorator (functions/jitmgr_func.cpp). Each returns a new reference, or null with an error.
    PyObject* CreateFuncWrapper(PyObject* args, PyObject* kwargs);
    // The caller's file and the lang and libname keywords. False, with an error set, when a
    // keyword's text cannot be read (UnicodeEncodeError), the library name is not a plain file name
    // or the caller has no module file.
    bool ParsePyModuleInfo(PyObject* kwargs, std::string& strModuleFileName,
                           std::string& strLangType, std::string& strLibName);
    // Applies the other keywords to the library and the description. False, with the error set,
    // when a keyword or a text it gives cannot be read (UnicodeEncodeError).
    bool ParseKWArgs(JitLib* pLib, LangType langType, JitFuncInfo* funcInfo, PyObject* kwargs);

    // The class decorator and class lookups (classes/jitmgr_class.cpp).
    PyObject* CreateClassWrapper(PyObject* args, PyObject* kwargs);
    // A new reference to the proxy wrapping pNativeObj among the instances of the class named
    // class_name (the caller's class or another of its library), or null; never creates one.
    void* QueryOrCreateClassObject(void* selfofcaller, const char* class_name, void* pNativeObj);
    // The class named by "library.module.class", or null.
    JitClassInfo* FindClassFromNameSpace(std::string nm);
    // A new reference to the module attribute className, None when absent; null without a dict.
    PyObject* FindClassProxyType(std::string className);
    // The class bound with the native type name typeName, looked for first in preferred (when not
    // null), then in every library; null when there is none (classes/native_results.cpp).
    JitClassInfo* FindClassByNativeName(const char* typeName, JitLib* preferred);

private:
    PyObject* mThisModule;  // no reference of its own
    std::string mModuleRootFolder;
    std::map<std::string, JitLib*> mJitlibs;
};
