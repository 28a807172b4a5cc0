// A plain function header read by a scan, so that a warm edit needs no import of the parser.
#include "describe/plain_header.h"

#include <cstring>
#include <set>

#include "describe/python_lines.h"

namespace {

const size_t npos = std::string::npos;

bool IsBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\f'; }

bool IsNameStart(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
}

bool IsNameChar(char ch) { return IsNameStart(ch) || (ch >= '0' && ch <= '9'); }

// What a plain annotation or default may hold besides names and numbers; in a parameter list also
// line breaks and the separators.
bool IsPlainChar(char ch, bool inList) {
    if (IsNameChar(ch) || IsBlank(ch) || strchr(".|+-", ch) != nullptr) return ch != '\0';
    return inList && ch != '\0' && strchr("\n,:=", ch) != nullptr;
}

std::string Trimmed(const std::string& text, size_t from, size_t to) {
    while (from < to && (IsBlank(text[from]) || text[from] == '\n')) from++;
    while (to > from && (IsBlank(text[to - 1]) || text[to - 1] == '\n')) to--;
    return text.substr(from, to - from);
}

// A name that may name a parameter or function: not one of the words the language keeps.
bool IsName(const std::string& text) {
    static const std::set<std::string> keywords = {
        "False", "None",   "True",  "and",      "as",     "assert", "async",  "await",
        "break", "class",  "continue", "def",   "del",    "elif",   "else",   "except",
        "finally", "for",  "from",  "global",   "if",     "import", "in",     "is",
        "lambda", "nonlocal", "not", "or",      "pass",   "raise",  "return", "try",
        "while", "with",   "yield"};
    if (text.empty() || !IsNameStart(text[0])) return false;
    for (char ch : text)
        if (!IsNameChar(ch)) return false;
    return keywords.count(text) == 0;
}

size_t LineEnd(const std::string& code, size_t pos) {
    size_t end = code.find('\n', pos);
    return end == npos ? code.size() : end;
}

// The offset of "def" that starts the first statement after the decorators; npos when that is
// something else, or when a decorator holds a formatted string, which the line scan does not follow.
size_t FindDef(const std::string& code) {
    if (code.find('\r') != npos) return npos;  // line ends the scan would change
    std::string text = code;
    Lines lines = SourceLines(text);
    size_t row = 0;
    LogicalLine statement;
    if (SkipDecorators(lines, row, statement) <= 0 || statement.formatted) return npos;
    std::string_view first = lines[statement.first];
    if (!StartsWithWord(first, statement.column, "def")) return npos;
    return (size_t)(first.data() - text.data()) + statement.column;
}

// One parameter: a name, then an annotation after ':' and a default after '=', each at most once.
bool ReadParameter(const std::string& piece, VarInfo& var) {
    size_t colon = piece.find(':'), eq = piece.find('=');
    if ((colon != npos && piece.find(':', colon + 1) != npos) ||
        (eq != npos && piece.find('=', eq + 1) != npos) || (colon != npos && eq < colon))
        return false;
    var.name = Trimmed(piece, 0, colon < eq ? colon : eq);
    if (colon != npos) var.type = Trimmed(piece, colon + 1, eq == npos ? piece.size() : eq);
    if (eq != npos) var.defaultValue = Trimmed(piece, eq + 1, piece.size());
    return IsName(var.name) && (colon == npos || !var.type.empty()) &&
           (eq == npos || !var.defaultValue.empty());
}

// The parameters between the brackets at open and close: distinct names, and after one with a
// default only ones with defaults, as the language has it.
bool ReadParameters(const std::string& code, size_t open, size_t close,
                    std::vector<VarInfo>& params) {
    std::string list = code.substr(open + 1, close - open - 1);
    std::set<std::string> names;
    bool defaulted = false;
    for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        size_t end = comma == npos ? list.size() : comma;
        std::string piece = list.substr(start, end - start);
        bool blank = Trimmed(piece, 0, piece.size()).empty();
        if (blank && comma == npos) break;  // after a trailing comma, or the whole (empty) list
        VarInfo var;
        if (blank || !ReadParameter(piece, var) || !names.insert(var.name).second ||
            (defaulted && var.defaultValue.empty()))
            return false;
        defaulted = !var.defaultValue.empty();
        if (var.name != "self") params.push_back(var);
        start = end + 1;
    }
    return true;
}

}  // namespace

bool ReadPlainHeader(const std::string& code, HeaderReading& reading) {
    size_t pos = FindDef(code);
    if (pos == npos) return false;
    pos += 3;
    while (pos < code.size() && IsBlank(code[pos])) pos++;
    size_t nameStart = pos;
    while (pos < code.size() && IsNameChar(code[pos])) pos++;
    std::string name = code.substr(nameStart, pos - nameStart);
    while (pos < code.size() && IsBlank(code[pos])) pos++;
    if (!IsName(name) || pos >= code.size() || code[pos] != '(') return false;
    size_t close = pos + 1;
    while (close < code.size() && IsPlainChar(code[close], true)) close++;
    if (close >= code.size() || code[close] != ')') return false;
    std::vector<VarInfo> params;
    if (!ReadParameters(code, pos, close, params)) return false;
    pos = close + 1;
    while (pos < code.size() && IsBlank(code[pos])) pos++;
    std::string returns;
    if (code.compare(pos, 2, "->") == 0) {
        size_t start = pos + 2;
        for (pos = start; pos < code.size() && IsPlainChar(code[pos], false);) pos++;
        returns = Trimmed(code, start, pos);
        if (returns.empty()) return false;
    }
    if (pos >= code.size() || code[pos] != ':') return false;
    size_t rest = ++pos;
    while (rest < code.size() && IsBlank(code[rest])) rest++;
    if (code.find_first_not_of(" \t\f\n", rest) == npos) return false;  // a header without a body
    reading.name = name;
    reading.returnType = returns;
    reading.parameters.insert(reading.parameters.end(), params.begin(), params.end());
    // After a comment on the header's line the body starts at that line's end.
    reading.bodyStart = rest < code.size() && code[rest] == '#' ? LineEnd(code, rest) : pos;
    return true;
}
