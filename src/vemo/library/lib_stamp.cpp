// LibStamp: reading and writing the stamp beside a cached library, its fingerprint and checksum.
#include "library/lib_stamp.h"

#include <Python.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "file_io.h"
#include "library/cache_trust.h"
#include "md5.h"
#include "utility.h"

static const char* kStampHead = "vemo library stamp 1";

std::string StampFileOf(const std::string& libFile) { return libFile + ".stamp"; }

// The text of a borrowed object ("" for null, or when it has none), leaving no error set.
static std::string TextOf(PyObject* value) {
    std::string text;
    if (!ConvertFromObject(value, text)) PyErr_Clear();
    return text;
}

// The interpreter's compiler settings that generated code is built with; "" when unavailable.
static std::string CompilerSettingValues() {
    PyObject* sysconfig = PyImport_ImportModule("sysconfig");
    if (sysconfig == nullptr) {
        PyErr_Clear();
        return "";
    }
    std::string text;
    for (const char* name : {"CC", "CXX", "CFLAGS", "CCSHARED", "LDSHARED"}) {
        PyObject* value = PyObject_CallMethod(sysconfig, "get_config_var", "s", name);  // new
        if (value == nullptr) {
            PyErr_Clear();
            continue;
        }
        text += std::string(name) + "=" + TextOf(value) + "\n";  // one without text counts as ""
        Py_DECREF(value);
    }
    Py_DECREF(sysconfig);
    return text;
}

// A new reference to attribute name of a borrowed object; null, with no error set, when either is
// missing.
static PyObject* AttributeOf(PyObject* object, const char* name) {
    PyObject* value = object != nullptr ? PyObject_GetAttrString(object, name) : nullptr;
    if (value == nullptr) PyErr_Clear();
    return value;
}

// The file the interpreter's build-time settings come from where CPython keeps it, with its
// status in st: beside the standard library's os.py, named by the ABI flags, the platform and the
// multiarch triplet, as sysconfig names the module it imports. "" when the environment names
// another module, or the file is not there (a distribution that names or places it otherwise).
static std::string SettingsFile(struct stat& st) {
    if (getenv("_PYTHON_SYSCONFIGDATA_NAME") != nullptr) return "";
    PyObject* modules = PySys_GetObject("modules");                               // borrowed
    PyObject* os = modules ? PyDict_GetItemString(modules, "os") : nullptr;        // borrowed
    PyObject* file = AttributeOf(os, "__file__");
    PyObject* multiarch = AttributeOf(PySys_GetObject("implementation"), "_multiarch");
    std::string folder = TextOf(file), triplet = TextOf(multiarch);
    Py_XDECREF(file);
    Py_XDECREF(multiarch);
    size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return "";
    std::string path = folder.substr(0, slash + 1) + "_sysconfigdata_" +
                       TextOf(PySys_GetObject("abiflags")) + "_" +
                       TextOf(PySys_GetObject("platform")) + "_" + triplet + ".py";
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : "";
}

// The interpreter's compiler settings: the file they are read from, by its path, size and time
// (reading them means importing it, which costs a process that only loads a library more than
// the rest of the load), or the settings themselves where that file is not found.
static std::string CompilerSettings() {
    struct stat st;
    std::string file = SettingsFile(st);
    if (file.empty()) return CompilerSettingValues();
    long long mtimeNs = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return Format("settings %s %lld %lld\n", file.c_str(), (long long)st.st_size, mtimeNs);
}

const std::string& BuildFingerprint(const std::string& headerFolder) {
    static std::string fingerprint;  // set once, under the interpreter lock
    if (!fingerprint.empty()) return fingerprint;
    std::string host, object;
    if (!ReadFileBytes(headerFolder + "/Jit_Host.h", host) ||
        !ReadFileBytes(headerFolder + "/Jit_Object.h", object))
        return fingerprint;
    fingerprint = md5(host + "\n--\n" + object + "\n--\n" + CompilerSettings());
    return fingerprint;
}

bool DependencyCurrent(const LibDependency& dep) {
    struct stat st;
    if (dep.mtimeNs < 0 || stat(dep.path.c_str(), &st) != 0) return false;
    long long mtimeNs = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return mtimeNs == dep.mtimeNs && (long long)st.st_size == dep.size;
}

bool LibStamp::DependenciesCurrent() const {
    for (const LibDependency& dep : dependencies)
        if (!DependencyCurrent(dep)) return false;
    return true;
}

// "<time> <size> <path>"; false when the line has another form.
static bool ReadDependency(const std::string& value, LibDependency& dep) {
    char* end = nullptr;
    dep.mtimeNs = std::strtoll(value.c_str(), &end, 10);
    if (*end != ' ') return false;
    dep.size = std::strtoll(end + 1, &end, 10);
    if (*end != ' ' || end[1] == '\0') return false;
    dep.path = end + 1;
    return true;
}

bool LibStamp::ReadFor(const std::string& libFile, const std::string& wanted) {
    std::string file = StampFileOf(libFile);
    return !wanted.empty() && TrustedCacheFile(file) && Read(file) && fingerprint == wanted;
}

bool LibStamp::Vouches(const std::string& bytes, const std::string& md5OfBytes) const {
    return size == (long long)bytes.size() && checksum == md5OfBytes;
}

// One record a line: "<key> <value>", values running to the end of the line.
bool LibStamp::Read(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line) || line != kStampHead) return false;
    *this = LibStamp();
    while (std::getline(in, line)) {
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "fingerprint") fingerprint = value;
        else if (key == "size") size = std::atoll(value.c_str());
        else if (key == "md5") checksum = value;
        else if (key == "include_dir") includeDirs.push_back(value);
        else if (key == "module") modules.push_back(LibModuleRecord{value, "", {}});
        else if (key == "export" && !modules.empty()) modules.back().exportEntry = value;
        else if (key == "src" && !modules.empty()) modules.back().srcs.push_back(value);
        else if (key == "dep") {
            LibDependency dep;
            if (!ReadDependency(value, dep)) return false;
            dependencies.push_back(dep);
        }
        else if (key != "end") return false;
        if (key == "end") return !fingerprint.empty() && size >= 0 && !checksum.empty();
    }
    return false;  // no "end": a stamp cut short
}

bool LibStamp::Write(const std::string& file) const {
    std::string text = std::string(kStampHead) + "\n";
    text += "fingerprint " + fingerprint + "\n";
    text += Format("size %lld\n", size);
    text += "md5 " + checksum + "\n";
    for (const std::string& folder : includeDirs) text += "include_dir " + folder + "\n";
    for (const LibModuleRecord& record : modules) {
        text += "module " + record.name + "\n";
        text += "export " + record.exportEntry + "\n";
        for (const std::string& src : record.srcs) text += "src " + src + "\n";
    }
    for (const LibDependency& dep : dependencies)
        text += Format("dep %lld %lld ", dep.mtimeNs, dep.size) + dep.path + "\n";
    text += "end\n";
    // A stamp another user could have written is replaced, even by the same text.
    if (!OpenToOthers(file).empty()) unlink(file.c_str());
    return WriteFileAtomic(file, text) && KeepWriteToOwner(file);
}
