// BuildSystem, target build: a static library, shared library or executable from keyword arguments.
#include <cstring>

#include "toolchain/buildsystem.h"
#include "toolchain/distutils_bridge.h"
#include "utility.h"
#include "working_dir.h"

#define OB(o) ((PyObject*)(o).ptr())

const char* const BuildSystem::_configure_compile_keys_[7] = {
    "output_dir", "macros", "include_dirs", "debug", "extra_preargs", "extra_postargs", "depends"};

const LinkKeyInfo BuildSystem::_configure_link_keys_[8] = {
    {"output_dir", ""},
    {"libraries", ""},
    {"library_dirs", ""},
    {"runtime_library_dirs", ""},
    {"debug", ""},
    {"link_extra_preargs", "extra_preargs"},
    {"link_extra_postargs", "extra_postargs"},
    {"target_lang", ""}};

// The value of key in the target description, borrowed; null when kwargs is null, the key is
// missing or its value is None.
static PyObject* Keyword(PyObject* kwargs, const char* key) {
    if (kwargs == nullptr) return nullptr;
    PyObject* value = PyDict_GetItemString(kwargs, key);
    return value == Py_None ? nullptr : value;
}

// A new list of the source entries: a copy of "srcs" (when it is a list) followed by the positional
// arguments, where a list contributes its elements. The caller's own list is left as it was.
static PyObject* CollectSources(PyObject* args, PyObject* kwargs) {
    PyObject* srcs = Keyword(kwargs, "srcs");
    PyObject* sources = (srcs && PyList_Check(srcs)) ? PyList_GetSlice(srcs, 0, PY_SSIZE_T_MAX)
                                                     : PyList_New(0);
    if (sources == nullptr || args == nullptr) return sources;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); i++) {
        PyObject* arg = PyTuple_GET_ITEM(args, i);
        Py_ssize_t end = PyList_GET_SIZE(sources);
        int rc = PyList_Check(arg) ? PyList_SetSlice(sources, end, end, arg)
                                   : PyList_Append(sources, arg);
        if (rc < 0) {
            Py_DECREF(sources);
            return nullptr;
        }
    }
    return sources;
}

// A new dict of the compile keys present in kwargs, or null with an error set.
static PyObject* CompileKeywords(PyObject* kwargs) {
    PyObject* keywords = PyDict_New();
    for (const char* key : BuildSystem::_configure_compile_keys_) {
        PyObject* value = Keyword(kwargs, key);
        if (keywords && value && PyDict_SetItemString(keywords, key, value) < 0) Py_CLEAR(keywords);
    }
    return keywords;
}

// A new dict of the link keys present in kwargs, under the link call's names, or null.
static PyObject* LinkKeywords(PyObject* kwargs) {
    PyObject* keywords = PyDict_New();
    for (const LinkKeyInfo& info : BuildSystem::_configure_link_keys_) {
        PyObject* value = Keyword(kwargs, info.key.c_str());
        const std::string& name = info.KeyPassToLink.empty() ? info.key : info.KeyPassToLink;
        if (keywords && value && PyDict_SetItemString(keywords, name.c_str(), value) < 0)
            Py_CLEAR(keywords);
    }
    return keywords;
}

// Chooses the link function by the target type and, for a shared library, turns the target name
// into the library's file name. False, with an error set, on failure.
static bool ChooseLink(PyObject* compiler, PyObject* kwargs, std::string& linkFunc,
                       Tavlo::Object& outputName) {
    PyObject* targetName = Keyword(kwargs, "target_name");
    if (targetName == nullptr) {
        PyErr_SetString(PyExc_TypeError,
                        "vemo.build: expected the keyword target_name (the output's name), "
                        "got none");
        return false;
    }
    outputName = Tavlo::Object(targetName, true);
    linkFunc = "link_executable";
    PyObject* targetType = Keyword(kwargs, "target_type");
    if (targetType == nullptr) return true;
    std::string type;
    if (!ConvertFromObject(targetType, type)) return false;
    if (type.rfind("static", 0) == 0) {
        linkFunc = "create_static_lib";
    } else if (type.rfind("shared", 0) == 0) {
        linkFunc = "link_shared_object";
        Tavlo::Object method(PyObject_GetAttrString(compiler, "library_filename"));
        Tavlo::Object args(PyTuple_Pack(1, targetName));
        Tavlo::Object kw(Py_BuildValue("{s:s}", "lib_type", "shared"));
        if (!method.ptr() || !args.ptr() || !kw.ptr()) return false;
        outputName = Tavlo::Object(PyObject_Call(OB(method), OB(args), OB(kw)));
        if (outputName.ptr() == nullptr) return false;
    }
    return true;
}

// compile(sources, **compileKw), the sources side by side, then the link function on the objects (and "objs") with
// **linkKw. False, with the failing step's error set; a failed compile is never followed by a link.
static bool CompileAndLink(PyObject* compiler, const std::string& linkFunc, PyObject* sources,
                           PyObject* compileKw, PyObject* linkKw, PyObject* outputName,
                           PyObject* objs) {
    Tavlo::Object objects(CompileSources(compiler, sources, compileKw));
    if (objects.ptr() == nullptr) return false;
    if (objs && PyList_Check(objs)) {
        if (!PyList_Check(OB(objects))) objects = Tavlo::Object(PyList_New(0));
        if (objects.ptr() == nullptr) return false;
        Py_ssize_t end = PyList_GET_SIZE(OB(objects));
        if (PyList_SetSlice(OB(objects), end, end, objs) < 0) return false;
    }
    Tavlo::Object link(PyObject_GetAttrString(compiler, linkFunc.c_str()));
    Tavlo::Object linkArgs(PyTuple_Pack(2, OB(objects), outputName));
    if (!link.ptr() || !linkArgs.ptr()) return false;
    Tavlo::Object linked(PyObject_Call(OB(link), OB(linkArgs), linkKw));
    if (linked.ptr() == nullptr) return false;
    ShowToolWarnings(compiler);
    return true;
}

PyObject* BuildSystem::Build(PyObject* args, PyObject* kwargs) {
    std::string folder = GetCallerPyModuleFolder();
    if (folder.empty()) return nullptr;  // the caller has no __file__: RuntimeError is set
    Tavlo::Object sources(CollectSources(args, kwargs));
    if (sources.ptr() == nullptr) return nullptr;
    Tavlo::Object paths = ExpandWildCast(folder, sources);
    Tavlo::Object compileKw(CompileKeywords(kwargs));
    Tavlo::Object linkKw(LinkKeywords(kwargs));
    if (!paths.ptr() || !compileKw.ptr() || !linkKw.ptr()) return nullptr;
    Tavlo::Object compiler(NewCustomizedCompiler());
    if (compiler.ptr() == nullptr) return nullptr;
    std::string linkFunc;
    Tavlo::Object outputName;
    if (!ChooseLink(OB(compiler), kwargs, linkFunc, outputName)) return nullptr;
    // The compiler's file-name rules take no missing folder for a static library: without
    // "output_dir" it goes to the working directory (the script's folder), like the other targets.
    if (linkFunc == "create_static_lib" && !PyDict_GetItemString(OB(linkKw), "output_dir")) {
        Tavlo::Object here(PyUnicode_FromString(""));
        if (!here.ptr() || PyDict_SetItemString(OB(linkKw), "output_dir", OB(here)) < 0)
            return nullptr;
    }

    // Relative paths of the description are the script folder's, seen by this build alone.
    bool built = RunInFolder(folder, [&]() {
        return CompileAndLink(OB(compiler), linkFunc, OB(paths), OB(compileKw), OB(linkKw),
                              OB(outputName), Keyword(kwargs, "objs"));
    });
    if (!built) return nullptr;
    Py_RETURN_TRUE;
}
