// The source text of a decorated function, read from its file by its code object's first line:
// the same text the interpreter's inspect.getsource gives, without importing inspect.
#include "describe/func_source.h"

#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "describe/python_lines.h"
#include "file_io.h"
#include "singleton.h"
#include "utility.h"

namespace {

// The block that starts at line `from`: decorators, the def header and the indented body up to
// its last statement (or last comment indented like the body). The scan ends at the first
// statement after the block. False when it has no such shape.
bool BlockText(const Lines& lines, size_t from, std::string& block) {
    size_t row = from;
    LogicalLine header;
    int read = SkipDecorators(lines, row, header);
    if (read <= 0) return false;
    std::string_view def = lines[header.first];
    if (!StartsWithWord(def, header.column, "def") && !StartsWithWord(def, header.column, "async"))
        return false;
    size_t last = header.last, bodyColumn = 0;
    LogicalLine line;
    while ((read = NextLogicalLine(lines, row, line)) > 0) {
        if (line.commentOnly) {
            if (bodyColumn != 0 && line.column >= bodyColumn) last = line.last;
            continue;
        }
        if (bodyColumn == 0) {
            if (line.column <= header.column) return false;  // a header with its body on one line
            bodyColumn = line.column;
        }
        if (line.column < bodyColumn) break;
        last = line.last;
    }
    if (read < 0 || bodyColumn == 0) return false;
    block.clear();
    for (size_t r = from; r <= last; r++) block.append(lines[r]);
    return true;
}

// Whether the file declares an encoding other than UTF-8 in its first two lines.
bool DeclaresOtherEncoding(const Lines& lines) {
    for (size_t row = 0; row < 2 && row < lines.size(); row++) {
        std::string line(lines[row]);
        size_t hash = line.find('#'), coding = line.find("coding");
        if (hash == std::string::npos || coding == std::string::npos || coding < hash) continue;
        if (coding + 6 >= line.size() || (line[coding + 6] != ':' && line[coding + 6] != '=')) continue;
        std::string name = line.substr(coding + 7);
        trim(name);
        for (auto& ch : name) ch = (char)tolower((unsigned char)ch);
        if (name.compare(0, 5, "utf-8") != 0 && name.compare(0, 4, "utf8") != 0) return true;
    }
    return false;
}

// The source file last read, split into lines: a module's functions are described one after
// another, and each would otherwise read and split the whole file again. The file is read once per
// run of a module's code: while the same module code decorates functions it made, the text read at
// its first decoration stands (it is the read nearest to the interpreter's own of that code).
// Otherwise it is read again and reused only while it reads exactly as it did.
struct SourceFile : Singleton<SourceFile> {
    std::string path;
    std::string bytes;  // the file as read
    std::string text;   // the same with its line ends made "\n", which lines point into
    Lines lines;
    bool otherEncoding = false;
    std::string reading;  // the bytes of the latest read, compared with bytes
    // The module code that was decorating when the file was read: a strong reference, so that no
    // other code object can take its address; never released (the kept file lives as long).
    PyObject* module = nullptr;
};

// Whether the tuple consts holds item itself. A module's functions are decorated in the order its
// code makes them, so the search starts after the place of the last one found.
bool HoldsConstant(PyObject* consts, PyObject* item) {
    static Py_ssize_t s_next = 0;  // used under the interpreter lock
    Py_ssize_t n = PyTuple_GET_SIZE(consts);
    for (Py_ssize_t k = 0; k < n; k++) {
        Py_ssize_t i = (s_next + k) % n;
        if (PyTuple_GET_ITEM(consts, i) == item) {
            s_next = i + 1;
            return true;
        }
    }
    return false;
}

// The module code of the decorator's caller when the caller is a module's own code and made the
// function of code funcCode (one of its constants): a new reference, or null (no error set).
PyObject* DefiningModuleCode(PyObject* funcCode) {
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (frame == nullptr || funcCode == nullptr) return nullptr;
    PyCodeObject* code = PyFrame_GetCode(frame);  // new
    if (PyUnicode_CompareWithASCIIString(code->co_name, "<module>") == 0 &&
        PyTuple_Check(code->co_consts) && HoldsConstant(code->co_consts, funcCode))
        return (PyObject*)code;
    Py_DECREF(code);
    return nullptr;
}

// The lines of the file at path, for a function made and decorated by the module code `module`
// (borrowed; null for any other); null when it cannot be read. Runs with the interpreter
// lock held, which guards the kept file.
const SourceFile* ReadSourceFile(const std::string& path, PyObject* module) {
    SourceFile& kept = SourceFile::I();
    if (module != nullptr && module == kept.module && path == kept.path) return &kept;
    Py_XINCREF(module);
    Py_XSETREF(kept.module, module);
    if (!ReadFileBytes(path, kept.reading)) {
        Py_CLEAR(kept.module);
        return nullptr;
    }
    if (kept.path == path && kept.reading == kept.bytes) return &kept;
    kept.path = path;
    kept.bytes.swap(kept.reading);
    kept.text = kept.bytes;
    kept.lines = SourceLines(kept.text);
    kept.otherEncoding = DeclaresOtherEncoding(kept.lines);
    return &kept;
}

// inspect.getsource(pyFunc): a new reference, or null with the error set.
PyObject* InspectSource(PyObject* pyFunc) {
    PyObject* inspect = PyImport_ImportModule("inspect");
    if (inspect == nullptr) return nullptr;
    PyObject* text = PyObject_CallMethod(inspect, "getsource", "O", pyFunc);
    Py_DECREF(inspect);
    return text;
}

}  // namespace

bool ReadFunctionSource(PyObject* pyFunc, std::string& source, std::string& file, int& line) {
    PyObject* code = PyObject_GetAttrString(pyFunc, "__code__");
    PyObject* first = code ? PyObject_GetAttrString(code, "co_firstlineno") : nullptr;
    PyObject* fileName = code ? PyObject_GetAttrString(code, "co_filename") : nullptr;
    line = first ? (int)PyLong_AsLong(first) : 0;
    file.clear();
    bool named = fileName == nullptr || !PyUnicode_Check(fileName) || ConvertFromObject(fileName, file);
    Py_XDECREF(first);
    Py_XDECREF(fileName);
    if (!named || PyErr_Occurred()) {
        Py_XDECREF(code);
        return false;
    }
    PyObject* module = line > 0 ? DefiningModuleCode(code) : nullptr;
    Py_XDECREF(code);
    const SourceFile* read = line > 0 ? ReadSourceFile(file, module) : nullptr;
    Py_XDECREF(module);
    if (read != nullptr && !read->otherEncoding && (size_t)line <= read->lines.size() &&
        BlockText(read->lines, (size_t)line - 1, source))
        return true;
    // Sources the scan does not cover (another encoding, a loader without a file) take the long way.
    PyObject* found = InspectSource(pyFunc);
    if (found == nullptr) return false;
    bool done = ConvertFromObject(found, source);
    Py_DECREF(found);
    return done;
}
