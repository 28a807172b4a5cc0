// The tool chain for generated C++, which the helper module _vemo.toolchain runs: the interpreter's
// compile and link commands, reused objects, a cached precompiled Jit_Object.h, the files read.
#include "toolchain/toolchain.h"

#include "Jit_Object.h"
#include "helper_package.h"
#include "toolchain/distutils_bridge.h"
#include "utility.h"

// Drives one build through a Python Toolchain object. Start creates it, Compile passes it the
// units and keeps the object list it reports, and Link and SourcesRead pass that list back, so
// both need an earlier Compile that succeeded. A unit that does not compile is reported in the
// results, while a false return means that the step itself could not run.
static PyObject* s_toolchain = nullptr;  // _vemo.toolchain, imported once

ToolchainRun::~ToolchainRun() {
    Py_XDECREF(m_objects);
    Py_XDECREF(m_tools);
}

// Called once per ToolchainRun and before the other steps, as they all call methods of m_tools.
bool ToolchainRun::Start(const std::string& headerFolder, bool debug,
                         const std::vector<std::string>& extraArgs) {
    PyObject* type = HelperPackage::I().Function("toolchain", s_toolchain, "Toolchain");
    if (type == nullptr) return false;
    Tavlo::Object args(extraArgs);
    m_tools = PyObject_CallFunction(type, "OsO", debug ? Py_True : Py_False, headerFolder.c_str(),
                                    (PyObject*)args.ptr());
    return m_tools != nullptr;
}

// A list of (path, time, size) tuples read into deps; false with an error set for another form.
static bool ReadDependencies(PyObject* list, std::vector<LibDependency>& deps) {
    PyObject* fast = PySequence_Fast(list, "vemo: expected a list of files read");
    if (fast == nullptr) return false;
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(fast); i++) {
        PyObject* item = PySequence_Fast_GET_ITEM(fast, i);
        LibDependency dep;
        PyObject* path = nullptr;  // new; the file name's bytes, as the file system has them
        // The converter makes a new bytes object for the path, and the numbers go straight into
        // dep. When a later field does not parse, PyArg_ParseTuple releases that object itself, so
        // path is dropped only on success.
        ok = PyArg_ParseTuple(item, "O&LL", PyUnicode_FSConverter, &path, &dep.mtimeNs, &dep.size);
        if (ok) {
            dep.path.assign(PyBytes_AS_STRING(path), (size_t)PyBytes_GET_SIZE(path));
            Py_DECREF(path);
            // Records are appended: deps keeps what it held before, and after a failure also the
            // items read ahead of the bad one.
            deps.push_back(dep);
        }
    }
    Py_DECREF(fast);
    return ok;
}

// One entry of what Toolchain.compile reports for a unit: None, or (message, files or None).
static bool ReadUnitResult(PyObject* entry, UnitFailure& result) {
    // None means that the unit compiled, and result keeps its defaults with failed false.
    if (entry == Py_None) return true;
    PyObject *message = nullptr, *files = nullptr;
    if (!PyArg_ParseTuple(entry, "OO", &message, &files)) return false;
    result.failed = true;
    if (!ConvertFromObject(message, result.message)) return false;
    // None and an empty list differ: None leaves depsKnown false, an empty list sets it true with
    // no deps.
    result.depsKnown = files != Py_None;
    return files == Py_None || ReadDependencies(files, result.deps);
}

bool ToolchainRun::Compile(const std::vector<std::vector<std::string>>& units,
                           const std::string& objFolder, const std::vector<std::string>& includeDirs,
                           const std::vector<std::string>& onceHeaders,
                           const std::vector<std::string>& includes,
                           std::vector<UnitFailure>& results) {
    Tavlo::Object unitList(units), dirs(includeDirs), once(onceHeaders), pch(includes);
    PyObject* out = PyObject_CallMethod(m_tools, "compile", "OsOOO", (PyObject*)unitList.ptr(),
                                        objFolder.c_str(), (PyObject*)dirs.ptr(),
                                        (PyObject*)once.ptr(), (PyObject*)pch.ptr());
    if (out == nullptr) return false;
    PyObject *objects = nullptr, *failures = nullptr;
    // Callers match results to units by index, so a list of another length is refused, for example
    // two entries for three units.
    bool ok = PyArg_ParseTuple(out, "OO", &objects, &failures) && PyList_Check(failures) &&
              PyList_GET_SIZE(failures) == (Py_ssize_t)units.size();
    if (ok) {
        results.assign(units.size(), UnitFailure());
        for (size_t i = 0; ok && i < units.size(); i++)
            ok = ReadUnitResult(PyList_GET_ITEM(failures, (Py_ssize_t)i), results[i]);
        // Compile can run again on the same object, as BuildModules does after setting broken
        // modules aside, so the earlier list is released first. The new one is borrowed from out
        // and needs its own reference before out is dropped.
        Py_XDECREF(m_objects);
        m_objects = objects;
        Py_INCREF(m_objects);
    } else if (!PyErr_Occurred()) {
        // A wrong type or length sets no Python error by itself, unlike a failed parse, and a
        // false return has to come with one.
        PyErr_SetString(PyExc_SystemError, "vemo: the tool chain reported no unit results");
    }
    Py_DECREF(out);
    return ok;
}

bool ToolchainRun::Link(const std::string& output) {
    PyObject* done = PyObject_CallMethod(m_tools, "link", "Os", m_objects, output.c_str());
    Py_XDECREF(done);
    // Only whether the call raised counts; the pointer is compared with null after its release,
    // not followed.
    return done != nullptr;
}

bool ToolchainRun::SourcesRead(const std::vector<std::string>& skipped,
                               std::vector<LibDependency>& deps) {
    Tavlo::Object folders(skipped);
    PyObject* list = PyObject_CallMethod(m_tools, "sources_read", "OO", m_objects,
                                         (PyObject*)folders.ptr());
    if (list == nullptr) return false;
    bool ok = ReadDependencies(list, deps);
    Py_DECREF(list);
    return ok;
}

void ToolchainRun::ShowWarnings() {
    PyObject* text = PyObject_CallMethod(m_tools, "warning_text", nullptr);  // new
    std::string printed;
    // A failure to fetch the text must not leave an error set in a build that otherwise succeeds.
    // When the call itself fails, printed stays empty and nothing is written.
    if (text == nullptr || !ConvertFromObject(text, printed)) PyErr_Clear();  // not shown then
    Py_XDECREF(text);
    PrintToolWarnings(printed);
}

void SetCompileError(const std::string& message) {
    PyObject* make = HelperPackage::I().Function("toolchain", s_toolchain, "compile_error");
    PyObject* error = make ? PyObject_CallFunction(make, "s#", message.data(),
                                                   (Py_ssize_t)message.size())
                           : nullptr;
    if (error == nullptr) return;  // the error of the failed attempt stays set
    // The helper returns a finished exception object, so its own type is passed with it and this
    // code need not know the class.
    PyErr_SetObject((PyObject*)Py_TYPE(error), error);
    Py_DECREF(error);
}
