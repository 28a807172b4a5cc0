// Reading a decorated function's header: a scan for a plain one, the interpreter's own parser for
// the rest, the header pattern for text the parser does not accept, and the native body after the
// header.
#include <regex>

#include "describe/header_pattern.h"
#include "describe/jitfuncinfo.h"
#include "describe/jitfuncinfo_header.h"
#include "describe/plain_header.h"
#include "helper_package.h"
#include "utility.h"

static PyObject* s_headerHelpers = nullptr;  // _vemo.func_header, imported once

// Fills reading from read_header's result tuple; false when it does not have the expected shape.
static bool FromParserResult(PyObject* result, HeaderReading& reading) {
    PyObject* params = nullptr;
    Py_ssize_t offset = 0;
    const char *name, *returns;
    if (!PyArg_ParseTuple(result, "ssO!n", &name, &returns, &PyList_Type, &params, &offset))
        return false;
    reading.name = name;
    reading.returnType = returns;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(params); i++) {
        const char *pname, *ptype, *pdefault;
        if (!PyArg_ParseTuple(PyList_GET_ITEM(params, i), "sss", &pname, &ptype, &pdefault))
            return false;
        VarInfo var;
        var.name = pname;
        var.type = ptype;
        var.defaultValue = pdefault;
        reading.parameters.push_back(var);
    }
    reading.bodyStart = (size_t)offset;
    return true;
}

int ReadHeaderWithParser(const std::string& code, HeaderReading& reading) {
    if (!Py_IsInitialized()) return 0;
    PyObject* func = HelperPackage::I().Function("func_header", s_headerHelpers, "read_header");
    if (func == nullptr) return -1;
    PyObject* result = PyObject_CallFunction(func, "s#", code.data(), (Py_ssize_t)code.size());
    if (result != nullptr && PyUnicode_Check(result)) {
        PyErr_SetObject(PyExc_ValueError, result);
        Py_DECREF(result);
        return -1;
    }
    int read = result != nullptr && result != Py_None && FromParserResult(result, reading) ? 1 : 0;
    Py_XDECREF(result);
    if (read == 0) {
        reading = HeaderReading();
        PyErr_Clear();  // text the parser cannot read is left to the pattern
    }
    return read;
}

const std::regex& HeaderPattern() {
    static const std::regex pattern(
        R"RE(\t*def[\t\s]+([^\(\)]+)\(([^\\(\\)]*)\)[\s\t]*(?:->[\s\t]*([^:]+))?:)RE",
        std::regex::ECMAScript);
    return pattern;
}

// Strips one pair of double quotes around a text longer than one character.
static void StripDoubleQuotes(std::string& text) {
    if (text.size() > 1 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
}

// One piece of the parameter list: name, then type after ':' and default after '='.
static bool ParseParameter(const std::string& piece, VarInfo& var) {
    size_t colon = piece.find(':');
    if (colon != std::string::npos) {
        var.name = piece.substr(0, colon);
        std::string rest = piece.substr(colon + 1);
        size_t eq = rest.find('=');
        var.type = eq == std::string::npos ? rest : rest.substr(0, eq);
        if (eq != std::string::npos) var.defaultValue = rest.substr(eq + 1);
    } else {
        size_t eq = piece.find('=');
        var.name = eq == std::string::npos ? piece : piece.substr(0, eq);
        if (eq != std::string::npos) var.defaultValue = piece.substr(eq + 1);
    }
    if (var.name == "self") return false;
    trim(var.name);
    trim(var.type);
    StripDoubleQuotes(var.type);
    trim(var.defaultValue);
    return true;
}

// The pattern's reading, for text the parser does not take; false when the pattern is not found.
static bool ReadWithPattern(const std::string& code, HeaderReading& reading) {
    std::smatch match;
    if (!std::regex_search(code, match, HeaderPattern())) return false;
    reading.name = match[1].str();
    for (const std::string& piece : split(match[2].str(), ',')) {
        std::string blank = piece;
        if (trim(blank).empty()) continue;  // after a trailing comma on its own line
        VarInfo var;
        if (ParseParameter(piece, var)) reading.parameters.push_back(var);
    }
    reading.returnType = match[3].matched ? match[3].str() : "";
    StripDoubleQuotes(reading.returnType);
    reading.bodyStart = match.position(0) + match.length(0);
    return true;
}

bool ReadFunctionHeader(const std::string& code, HeaderReading& reading) {
    if (ReadPlainHeader(code, reading)) return true;
    int read = ReadHeaderWithParser(code, reading);
    if (read != 0) return read > 0;
    return ReadWithPattern(code, reading);
}

std::string FunctionBody(const std::string& code, size_t bodyStart) {
    std::string body = code.substr(bodyStart);
    // The body string's own quotes go: those it opens with, else three double quotes; a prefix
    // (r"""...""") goes with its opening quotes.
    size_t first = body.find_first_not_of(" \t\r\n\f\v");
    if (first != std::string::npos && body.find_first_of("rRuU", first) == first &&
        (body.compare(first + 1, 3, "'''") == 0 || body.compare(first + 1, 3, "\"\"\"") == 0))
        body.erase(first, 1);
    bool single = first != std::string::npos && body.compare(first, 3, "'''") == 0;
    ReplaceAll(body, single ? "'''" : "\"\"\"", "");
    return body;
}

int LineOfOffset(const std::string& code, size_t offset) {
    int line = 1;
    for (size_t i = 0; i < offset && i < code.size(); i++)
        if (code[i] == '\n') line++;
    return line;
}
