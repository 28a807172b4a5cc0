// JitFuncInfo: everything known about one decorated function, and the records of parsed source.
#pragma once

#include <Python.h>

#include <map>
#include <string>
#include <vector>

#include "Jit_Object.h"
#include "functions/arg_tuple.h"

class ArgBinder;
class JitLib;
struct FuncInfo;

enum LangType { undefine = 0, cpp = 1, cs = 2, java = 3 };

// One parameter of a function, or one property of a decorated class.
struct VarInfo {
    std::string name;
    std::string type;
    std::string defaultValue;
    void* getter = nullptr;
    void* setter = nullptr;
    std::string bindto;
};

// The parsed head of a function or method; self is left out of the parameters.
struct ClassFuncInfo {
    std::string name;
    std::string returnType;
    std::vector<VarInfo> parameters;
    void* stubfunc = nullptr;
};

// A parsed function for the C# path.
struct FuncParseInfo {
    std::vector<std::pair<std::string, std::string>> parameters;
    std::string retType;
    std::string body;
};

class JitFuncInfo {
public:
    JitFuncInfo();
    virtual ~JitFuncInfo();
    JitFuncInfo(const JitFuncInfo&) = delete;
    JitFuncInfo& operator=(const JitFuncInfo&) = delete;

    virtual void SetName(std::string& name);
    virtual void SetHash(std::string& h) {
        m_hash = h;
        m_readyGeneration = 0;
    }

    void SetCode(std::string& strCode) { m_code = strCode; }
    LangType SetLang(std::string& strType);
    void AddCfg(std::string key, Tavlo::Object Val);
    bool IsExternImpl();
    std::vector<std::string> GetIncludesFileName();
    std::vector<std::string> GetExternImplFileName();
    // False, with FileNotFoundError naming it, when a path of the "impl" list does not exist.
    bool CheckImplPaths();
    void BuildRelativeFileSpec(std::string& spec);
    std::string MakeFileChangeTimeSpec(std::string filename);

    // Runs the native function with a vector call's arguments (nargs positions, then the values of
    // the keywords named in kwnames); a new reference, or null with an error set.
    PyObject* Call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

    // Reads the first function header of code (a function's or a method's source) into funcInfo,
    // appending its parameters (self left out), and its native body into strfuncBody. False, with
    // both untouched, when there is no header; then ValueError is set when the header has
    // parameters native code cannot take (*args, **kwargs).
    bool ParseFuncInfo(std::string& code, ClassFuncInfo& funcInfo, std::string& strfuncBody);
    bool ParseBindInfo(std::string strInfo, VarInfo& varInfo);

    // Copies the decorator's settings (library, module, language, configuration, includes, class
    // name) into a fresh description, for a second function decorated by the same factory result.
    void CopySettingsTo(JitFuncInfo& other);
    // Remembers the evaluated defaults of the decorated Python function, by parameter.
    bool SetDefaultsFrom(PyObject* pyFunc);

    void SetLib(JitLib* lib) { mJitLib = lib; }
    JitLib* Lib() { return mJitLib; }
    void SetModuleIndex(int i) { m_moduleIndex = i; }
    int ModuleIndex() { return m_moduleIndex; }
    // Where the body starts in the Python source: its file and the line its text begins on.
    void SetSourcePlace(const std::string& file, int line) {
        m_sourceFile = file;
        m_bodyLine = line;
    }
    const std::string& SourceFile() { return m_sourceFile; }
    int BodyLine() { return m_bodyLine; }
    std::string& Name() { return m_name; }
    std::string& Code() { return m_code; }
    std::string& Hash() { return m_hash; }
    LangType Lang() { return m_lang; }
    std::map<std::string, Tavlo::Object>& GetCfg() { return m_cfg; }
    ClassFuncInfo& FuncHead() { return m_funcHead; }
    void SetFuncHead(ClassFuncInfo& head) { m_funcHead = head; }
    void AddInclude(std::string& file) { mIncludeFiles.push_back(file); }
    std::vector<std::string>& IncludeFiles() { return mIncludeFiles; }
    void SetClassName(std::string& name) { m_className = name; }
    // Whether the body runs without the interpreter lock (vemo.func(nogil=True)).
    void SetNoGil(bool noGil) { m_noGil = noGil; }
    bool NoGil() const { return m_noGil; }
    std::string& ClassName() { return m_className; }
    void SetEntry(FuncInfo* entry) { m_entry = entry; }
    FuncInfo* Entry() { return m_entry; }

protected:
    const char* implKey;
    std::vector<std::string> mIncludeFiles;
    ClassFuncInfo m_funcHead;
    JitLib* mJitLib;
    std::map<std::string, Tavlo::Object> m_cfg;
    int m_moduleIndex;
    std::string m_className;
    std::string m_name;
    std::string m_code;
    std::string m_hash;
    LangType m_lang;
    std::string m_sourceFile;  // empty when the description was not made from a Python source
    int m_bodyLine = 0;
    bool m_noGil = false;

private:
    std::vector<std::string> ImplPaths();
    // Whether m_entry was found in the library as it is now.
    bool Current();
    // Whether the stub is loaded: checked in line, looked up (and built) out of line.
    bool Ready();
    __attribute__((noinline)) bool MakeReady();
    PyObject* CallStub(PyObject* args);
    // Call's general way: keywords, defaults, a library to load or rebuild.
    __attribute__((noinline)) PyObject* CallBinding(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

    FuncInfo* m_entry;                  // this function's entry in its library's map, found once
    ArgBinder* m_binder;                // parameter names and defaults, owned
    ArgTuple m_args;                    // the tuple calls hand their arguments to the stub in
    unsigned long long m_readyGeneration = 0;  // the library generation m_entry was found current in
};
