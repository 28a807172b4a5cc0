// The source text of a decorated function, read from its file by its code object's first line:
// the same text the interpreter's inspect.getsource gives, without importing inspect.
#include "funcsource.h"

#include <cctype>
#include <cstring>

#include "libstamp.h"
#include "utility.h"

namespace {

// One logical line of Python source: its physical lines [first, last], the column of its first
// token, and whether it holds only a comment.
struct LogicalLine {
    size_t first, last;
    size_t column;
    bool commentOnly;
};

// Splits text into lines that keep their "\n", the way the interpreter reads source files (a last
// line without one gets it).
std::vector<std::string> SourceLines(std::string text) {
    ReplaceAll(text, "\r\n", "\n");
    ReplaceAll(text, "\r", "\n");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        if (lines.back().back() != '\n') lines.back() += '\n';
        start = end;
    }
    return lines;
}

// Scans logical lines from line `from` on: strings (also triple-quoted ones over many lines),
// comments, brackets and backslash continuations keep a logical line going. Blank lines are left
// out. False when the text ends inside a string or bracket.
bool ScanLogicalLines(const std::vector<std::string>& lines, size_t from,
                      std::vector<LogicalLine>& out) {
    size_t row = from;
    while (row < lines.size()) {
        const std::string& head = lines[row];
        size_t col = head.find_first_not_of(" \t\f");
        if (col == std::string::npos || head[col] == '\n') {
            row++;
            continue;
        }
        LogicalLine logical{row, row, col, head[col] == '#'};
        int depth = 0;
        std::string quote;  // the open string's delimiter, or empty
        bool more = true;
        for (; more && row < lines.size(); row++) {
            const std::string& text = lines[row];
            logical.last = row;
            size_t i = row == logical.first ? col : 0;
            bool continued = false;
            while (i < text.size()) {
                char ch = text[i];
                if (!quote.empty()) {
                    if (ch == '\\') i += 2;
                    else if (text.compare(i, quote.size(), quote) == 0) i += quote.size(), quote.clear();
                    else i++;
                    continue;
                }
                if (ch == '#') break;
                if (ch == '"' || ch == '\'') {
                    quote = text.compare(i, 3, std::string(3, ch)) == 0 ? std::string(3, ch)
                                                                        : std::string(1, ch);
                    i += quote.size();
                } else if (ch == '(' || ch == '[' || ch == '{') {
                    depth++, i++;
                } else if (ch == ')' || ch == ']' || ch == '}') {
                    depth--, i++;
                } else if (ch == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
                    continued = true;
                    break;
                } else {
                    i++;
                }
            }
            if (quote.size() == 1) quote.clear();  // an unterminated short string ends at the line
            more = continued || depth > 0 || !quote.empty();
        }
        if (more) return false;
        out.push_back(logical);
    }
    return true;
}

bool StartsWithWord(const std::string& line, size_t col, const char* word) {
    size_t n = strlen(word);
    return line.compare(col, n, word) == 0 &&
           (col + n >= line.size() || !(isalnum((unsigned char)line[col + n]) || line[col + n] == '_'));
}

// The block that starts at line `from`: decorators, the def header and the indented body up to
// its last statement (or last comment indented like the body). False when it has no such shape.
bool BlockText(const std::vector<std::string>& lines, size_t from, std::string& block) {
    std::vector<LogicalLine> logical;
    if (!ScanLogicalLines(lines, from, logical) || logical.empty()) return false;
    size_t i = 0;
    while (i < logical.size() && lines[logical[i].first][logical[i].column] == '@') i++;
    if (i == logical.size()) return false;
    const LogicalLine& header = logical[i];
    const std::string& def = lines[header.first];
    if (!StartsWithWord(def, header.column, "def") && !StartsWithWord(def, header.column, "async"))
        return false;
    size_t last = header.last, bodyColumn = 0;
    for (i++; i < logical.size(); i++) {
        const LogicalLine& line = logical[i];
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
    if (bodyColumn == 0) return false;
    block.clear();
    for (size_t row = from; row <= last; row++) block += lines[row];
    return true;
}

// Whether the file declares an encoding other than UTF-8 in its first two lines.
bool DeclaresOtherEncoding(const std::vector<std::string>& lines) {
    for (size_t row = 0; row < 2 && row < lines.size(); row++) {
        std::string line = lines[row];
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
    Py_XDECREF(code);
    line = first ? (int)PyLong_AsLong(first) : 0;
    file = fileName && PyUnicode_Check(fileName) ? ConvertFromObject(fileName) : "";
    Py_XDECREF(first);
    Py_XDECREF(fileName);
    if (PyErr_Occurred()) return false;
    std::string text;
    if (line > 0 && ReadFileBytes(file, text)) {
        std::vector<std::string> lines = SourceLines(text);
        if (!DeclaresOtherEncoding(lines) && (size_t)line <= lines.size() &&
            BlockText(lines, (size_t)line - 1, source))
            return true;
    }
    // Sources the scan does not cover (another encoding, a loader without a file) take the long way.
    PyObject* found = InspectSource(pyFunc);
    if (found == nullptr) return false;
    source = ConvertFromObject(found);
    Py_DECREF(found);
    return true;
}
