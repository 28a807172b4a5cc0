// String and path helpers, directory listing, and the folder of the calling Python module.
#include "utility.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <sstream>

#include "Jit_Object.h"

// Plain string and path helpers sit beside functions that talk to the Python interpreter. The
// string helpers change their argument in place or return a new string, and the path helpers treat
// only '/' as a separator. Text leaves Python objects through ConvertFromObject, on which both
// error-message functions rest. The caller lookup reads the running frame's globals and keeps its
// last answer in static variables. Everything that touches Python objects needs the interpreter
// lock held.
static const char* kBlanks = " \t\n\r\f\v";

// Empty pieces inside the text are kept, but a trailing delimiter adds none: "a,,b," split at ','
// gives "a", "" and "b". Empty input gives no pieces.
std::vector<std::string> split(const std::string& str, char delim) {
    std::vector<std::string> pieces;
    std::istringstream stream(str);
    std::string piece;
    while (std::getline(stream, piece, delim)) pieces.push_back(piece);
    return pieces;
}

std::string Format(const char* fmt, ...) {
    va_list args, again;
    va_start(args, fmt);
    // The measuring pass uses up args, so the writing pass needs a copy of its own.
    va_copy(again, args);
    int size = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text(size > 0 ? (size_t)size : 0, '\0');
    // The extra byte is for the terminating NUL, which lands on the string's own terminator: "%d"
    // with 42 measures 2 and is given room for 3.
    if (size > 0) vsnprintf(&text[0], (size_t)size + 1, fmt, again);
    va_end(again);
    return text;
}

std::string& rtrim(std::string& s) {
    // For an all-blank string the search returns npos, and npos + 1 wraps to 0, so everything is
    // erased.
    s.erase(s.find_last_not_of(kBlanks) + 1);
    return s;
}

std::string& ltrim(std::string& s) {
    size_t first = s.find_first_not_of(kBlanks);
    s.erase(0, first == std::string::npos ? s.size() : first);
    return s;
}

std::string& trim(std::string& s) { return ltrim(rtrim(s)); }

void ReplaceAll(std::string& data, std::string toSearch, std::string replaceStr) {
    // An empty search text matches at every position, so the loop below would never end.
    if (toSearch.empty()) return;
    size_t pos = data.find(toSearch);
    while (pos != std::string::npos) {
        data.replace(pos, toSearch.size(), replaceStr);
        // The search resumes behind the inserted text, so a replacement containing toSearch is not
        // replaced again: "a" to "aa" turns "aba" into "aabaa".
        pos = data.find(toSearch, pos + replaceStr.size());
    }
}

bool EndsWith(const std::string& text, const std::string& tail) {
    // The size test comes first because the subtraction would wrap for a tail longer than text.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool ConvertFromObject(PyObject* pOb, std::string& text) {
    text.clear();
    if (pOb == nullptr) return true;
    if (PyUnicode_Check(pOb)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(pOb, &size);
        if (utf8 == nullptr) return false;
        text.assign(utf8, (size_t)size);
        return true;
    }
    PyObject* repr = PyObject_Repr(pOb);
    if (repr == nullptr) return false;
    // A repr is always a str, so this recursion goes one level deep.
    bool done = ConvertFromObject(repr, text);
    Py_DECREF(repr);
    return done;
}

std::string ExceptionText(PyObject* value) {
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    std::string message;
    if (!ConvertFromObject(text, message)) message.clear();
    Py_XDECREF(text);
    PyErr_Clear();  // a message that cannot be made is left empty
    return message;
}

std::string TakePendingErrorText() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return "";
    // A fetched value may still be a bare argument or null; normalizing makes it an exception
    // instance whose str() is the message.
    PyErr_NormalizeException(&type, &value, &tb);
    std::string message = ExceptionText(value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return message;
}

void WriteStdout(const std::string& text) {
    PyObject *type, *value, *traceback;
    // A pending error is set aside because the Python calls below must not start with one set, and
    // PyErr_Clear would lose it.
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (out == nullptr || out == Py_None) {
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
    } else {
        PyObject* str = PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), "replace");
        PyObject* written = str ? PyObject_CallMethod(out, "write", "O", str) : nullptr;
        Py_XDECREF(written);
        Py_XDECREF(str);
        PyObject* flushed = PyObject_CallMethod(out, "flush", nullptr);
        Py_XDECREF(flushed);
        PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

bool IsAbsPath(std::string& path) { return !path.empty() && path[0] == '/'; }

void MakeOSPath(std::string& path) {
    for (auto& ch : path)
        if (ch == '\\') ch = '/';
}

bool SplitPath(std::string& path, std::string& leftPath, std::string& rightPath) {
    size_t pos = path.rfind('/');
    if (pos == std::string::npos) {
        leftPath.clear();
        rightPath = path;
    } else {
        // The separator goes to neither side: "/a/b.py" gives "/a" and "b.py".
        leftPath = path.substr(0, pos);
        rightPath = path.substr(pos + 1);
    }
    return true;
}

bool exists(const std::string& name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0;
}

void _mkdir(const char* dir) {
    // Only the last component is created, so its parent must exist already.
    if (access(dir, R_OK | W_OK) != 0) mkdir(dir, 0700);
}

bool dir(std::string search_pat, std::vector<std::string>& subfolders,
         std::vector<std::string>& files) {
    DIR* d = opendir(search_pat.c_str());
    if (d == nullptr) return false;
    while (struct dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        // Entries are appended in directory order, unsorted, and symbolic links go to neither
        // list.
        if (entry->d_type == DT_DIR) {
            if (name != "." && name != "..") subfolders.push_back(name);
        } else if (entry->d_type == DT_REG) {
            files.push_back(name);
        }
    }
    closedir(d);
    return true;
}

bool GetCallerPyModuleFile(std::string& file) {
    PyObject* globals = PyEval_GetGlobals();  // borrowed; the calling Python frame's module globals
    PyObject* pyFile = globals ? PyDict_GetItemString(globals, "__file__") : nullptr;
    if (pyFile == nullptr || pyFile == Py_None) {
        PyErr_SetString(PyExc_RuntimeError,
                        "vemo needs to be called from a module file: the calling code has no "
                        "__file__ (interactive prompt, python -c or exec)");
        return false;
    }
    // A module's decorations ask one after another with the same __file__: an absolute one
    // resolves to the same path whatever the working folder, so its last answer is kept. The
    // strong reference keeps another object from taking its address; used under the interpreter
    // lock, never released.
    static PyObject* s_lastFile = nullptr;
    static std::string s_lastPath;
    if (pyFile == s_lastFile) {
        file = s_lastPath;
        return true;
    }
    Tavlo::Object abspath(g_pHost->Get(nullptr, "os.path.abspath"));
    Tavlo::Object result = abspath(Tavlo::Object(pyFile, true));
    if (result.ptr() == nullptr) return false;  // the interpreter's error stays set
    file = (std::string)result;
    if (PyUnicode_Check(pyFile) && PyUnicode_GetLength(pyFile) > 0 &&
        PyUnicode_ReadChar(pyFile, 0) == '/') {
        // pyFile is borrowed from the globals, so the cache takes its own reference before
        // dropping the previous one.
        Py_INCREF(pyFile);
        Py_XSETREF(s_lastFile, pyFile);
        s_lastPath = file;
    }
    return true;
}

std::string GetCallerPyModuleFolder() {
    std::string file;
    if (!GetCallerPyModuleFile(file)) return "";
    size_t pos = file.rfind('/');
    // Erasing after the slash keeps it: "/a/m.py" has its last slash at 2 and becomes "/a/".
    if (pos != std::string::npos) file.erase(pos + 1);
    return file;
}
