// The function decorator: vemo.func reads its keywords, the decorator describes the function, and
// the proxy runs it.
#include "codegen/cpp_names.h"
#include "describe/func_source.h"
#include "library/cell_library.h"
#include "library/header_cache.h"
#include "functions/jitfunc.h"
#include "functions/jitproxy.h"
#include "describe/jitfuncinfo_header.h"
#include "library/jitlib.h"
#include "manager/jitmgr.h"
#include "md5.h"
#include "module/boundary.h"
#include "utility.h"

static PyObject* JitWrapper(PyObject* self, PyObject* args);

static PyMethodDef def = {"JitWrapper", (PyCFunction)JitWrapper, METH_VARARGS, "JitWrapper"};

static std::string Lower(std::string text) {
    for (auto& ch : text) ch = (char)tolower((unsigned char)ch);
    return text;
}

// The lower-case name of a keyword; false, with the error set, when it has no text.
static bool KeywordName(PyObject* key, std::string& written, std::string& name) {
    if (!ConvertFromObject(key, written)) return false;
    name = Lower(written);
    return true;
}

bool JITManager::ParsePyModuleInfo(PyObject* kwargs, std::string& strModuleFileName,
                                   std::string& strLangType, std::string& strLibName) {
    strLangType = "cpp";
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (kwargs && PyDict_Next(kwargs, &pos, &key, &value)) {
        std::string written, name;
        if (!KeywordName(key, written, name)) return false;
        if (name == "lang" && !ConvertFromObject(value, strLangType)) return false;
        if (name == "libname" && !ConvertFromObject(value, strLibName)) return false;
    }
    return CheckLibName(strLibName, "vemo.func") && GetCallerDecoratedFile(strModuleFileName);
}

// Appends the text of a str, or of each item of a list, to out; other values add nothing. False,
// with the error set, when a text cannot be read.
static bool TextsOf(PyObject* value, std::vector<std::string>& out) {
    std::string text;
    if (PyUnicode_Check(value)) {
        if (!ConvertFromObject(value, text)) return false;
        out.push_back(text);
    } else if (PyList_Check(value)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); i++) {
            if (!ConvertFromObject(PyList_GET_ITEM(value, i), text)) return false;
            out.push_back(text);
        }
    }
    return true;
}

bool JITManager::ParseKWArgs(JitLib* pLib, LangType langType, JitFuncInfo* funcInfo,
                             PyObject* kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        std::string written, name;
        if (!KeywordName(key, written, name)) return false;
        std::vector<std::string> texts;
        if (name == "debug") {
            if (!pLib->IsBuildWithDebug()) pLib->SetDebug(PyObject_IsTrue(value) > 0);
            PyErr_Clear();  // a truth test that raised counts as false
        } else if (name == "nogil") {
            int noGil = PyObject_IsTrue(value);
            if (noGil < 0) return false;
            funcInfo->SetNoGil(noGil > 0);
        } else if (name == "classname") {
            std::string className;
            if (!ConvertFromObject(value, className)) return false;
            funcInfo->SetClassName(className);
        } else if (name == "include_dir") {
            if (!TextsOf(value, texts)) return false;
            for (auto& text : texts) pLib->AddIncludeDir(text);
        } else if (name == "include") {
            if (!TextsOf(value, texts)) return false;
            for (auto& text : texts) {
                text = IncludeName(text);
                funcInfo->AddInclude(text);
                pLib->AddIncludeFile(langType, text);
            }
        } else {
            funcInfo->AddCfg(written, Tavlo::Object(value, true));
        }
    }
    if (funcInfo->NoGil() && funcInfo->IsExternImpl()) {
        PyErr_SetString(PyExc_ValueError,
                        "vemo.func: nogil=True needs the body in the function, not in an impl file");
        return false;
    }
    return funcInfo->CheckImplPaths();
}

// The source text of pyFunc as inspect.getsource gives it, the file it is in and the line it
// starts on. False, with ValueError naming the function, when the source cannot be read.
static bool ReadSource(PyObject* pyFunc, const std::string& name, std::string& text,
                       std::string& file, int& firstLine) {
    if (ReadFunctionSource(pyFunc, text, file, firstLine)) return true;
    std::string reason = TakePendingErrorText();
    PyErr_Format(PyExc_ValueError, "vemo.func: cannot read the source of %s: %s", name.c_str(),
                 reason.c_str());
    return false;
}

// Describes pyFunc into funcInfo: name, parsed head, body, hash, defaults; registers it with its
// library. False, with an error naming the function, when its source cannot be read or parsed.
static bool DescribeFunction(JitFuncInfo* funcInfo, PyObject* pyFunc) {
    Tavlo::Object nameObj(PyObject_GetAttrString(pyFunc, "__name__"));
    if (nameObj.ptr() == nullptr) return false;
    std::string name = (std::string)nameObj, wholecode, file;
    int firstLine = 1;
    if (!ReadSource(pyFunc, name, wholecode, file, firstLine)) return false;
    HeaderReading reading;
    if (!ReadFunctionHeaderCached(funcInfo->Lib() ? funcInfo->Lib()->Path() : "", file, name,
                                  wholecode, reading)) {
        std::string reason = TakePendingErrorText();
        if (reason.empty())
            reason = "vemo expects 'def name(params) -> type:' followed by the body string";
        PyErr_Format(PyExc_ValueError, "vemo.func: cannot read the header of %s: %s", name.c_str(),
                     reason.c_str());
        return false;
    }
    ClassFuncInfo head;
    head.name = reading.name;
    head.returnType = reading.returnType;
    head.parameters = reading.parameters;
    funcInfo->SetFuncHead(head);
    std::string wholespec;
    funcInfo->BuildRelativeFileSpec(wholespec);
    std::string body = FunctionBody(wholecode, reading.bodyStart);
    std::string hash = md5(wholespec + wholecode);
    if (!funcInfo->SetDefaultsFrom(pyFunc)) return false;
    funcInfo->SetCode(body);
    // The body's first line is the rest of the header's last line.
    funcInfo->SetSourcePlace(file, firstLine + LineOfOffset(wholecode, reading.bodyStart) - 1);
    funcInfo->SetHash(hash);
    funcInfo->SetName(name);  // registered with the library only once everything else is known
    return true;
}

// The decorator: self is the JitFunc made by vemo.func; args holds the Python function. The proxy,
// a new reference, or null with an error set.
static PyObject* DecorateFunction(PyObject* self, PyObject* args) {
    PyObject* pyFunc = PyTuple_Size(args) == 1 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (pyFunc == nullptr || !PyFunction_Check(pyFunc)) {
        PyErr_Format(PyExc_TypeError, "vemo.func: the decorator takes one function, got %s",
                     pyFunc ? Py_TYPE(pyFunc)->tp_name : "no argument");
        return nullptr;
    }
    TavloFunc* jitFunc = (TavloFunc*)self;
    Tavlo::Object fresh;  // released on every way out until its description is registered
    if (!jitFunc->funcInfo->Name().empty()) {
        // A second function decorated by the same factory result gets its own description.
        jitFunc = NewTavloFunc();
        if (jitFunc == nullptr) return nullptr;
        fresh = Tavlo::Object((NimbalJitPtr)jitFunc);
        ((TavloFunc*)self)->funcInfo->CopySettingsTo(*jitFunc->funcInfo);
    }
    if (!DescribeFunction(jitFunc->funcInfo, pyFunc)) return nullptr;
    // The JitFunc's creation reference is never given back: its description, which the library's
    // map points at, lives as long as the process.
    fresh.release();
    return NewJitProxy(jitFunc, pyFunc);
}

static PyObject* JitWrapper(PyObject* self, PyObject* args) {
    return Boundary(nullptr, [&] { return DecorateFunction(self, args); });
}

PyObject* JITManager::CreateFuncWrapper(PyObject* args, PyObject* kwargs) {
    std::string file, lang, libName;
    if (!ParsePyModuleInfo(kwargs, file, lang, libName)) return nullptr;
    int moduleIndex = 0;
    JitLib* pLib = GetOrCreateLib(true, file, libName, &moduleIndex);
    AddCellIncludeDir(file, pLib);
    TavloFunc* jitFunc = NewTavloFunc();
    if (jitFunc == nullptr) return nullptr;
    JitFuncInfo* info = jitFunc->funcInfo;
    info->SetLib(pLib);
    info->SetModuleIndex(moduleIndex);
    LangType langType = info->SetLang(lang);
    pLib->LoadLib("");
    PyErr_Clear();  // a library file that cannot be loaded is rebuilt at the first call
    if (kwargs != nullptr && !ParseKWArgs(pLib, langType, info, kwargs)) {
        Py_DECREF(jitFunc);  // its description is not registered anywhere yet
        return nullptr;
    }
    PyObject* wrapper = PyCMethod_New(&def, (PyObject*)jitFunc, nullptr, nullptr);
    // Written without parentheses, @vemo.func decorates the function it is given.
    if (wrapper && PyTuple_GET_SIZE(args) == 1 && PyFunction_Check(PyTuple_GET_ITEM(args, 0))) {
        PyObject* proxy = DecorateFunction((PyObject*)jitFunc, args);
        Py_DECREF(wrapper);
        wrapper = proxy;
    }
    return wrapper;
}
