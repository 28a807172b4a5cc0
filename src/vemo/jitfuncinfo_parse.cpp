// Parsing of decorated source: the function header, its parameters, the native body, bindings.
#include <regex>

#include "headerpattern.h"
#include "jitfuncinfo.h"
#include "utility.h"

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

// The body: everything after the header's closing ':', without any three double quotes.
static std::string BodyAfter(const std::string& code, const std::smatch& match) {
    std::string body = code.substr(match.position(0) + match.length(0));
    ReplaceAll(body, "\"\"\"", "");
    return body;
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

bool JitFuncInfo::ParseFuncInfo(std::string& code, ClassFuncInfo& funcInfo,
                                std::string& strfuncBody) {
    std::smatch match;
    if (!std::regex_search(code, match, HeaderPattern())) return false;
    funcInfo.name = match[1].str();
    for (const std::string& piece : split(match[2].str(), ',')) {
        std::string blank = piece;
        if (trim(blank).empty()) continue;  // after a trailing comma on its own line
        VarInfo var;
        if (ParseParameter(piece, var)) funcInfo.parameters.push_back(var);
    }
    funcInfo.returnType = match[3].matched ? match[3].str() : "";
    StripDoubleQuotes(funcInfo.returnType);
    strfuncBody = BodyAfter(code, match);
    return true;
}

bool ParsePythonFunctionCode(std::string& wholecode, std::string& funcBody) {
    std::smatch match;
    if (!std::regex_search(wholecode, match, HeaderPattern())) return false;
    funcBody = BodyAfter(wholecode, match);
    return true;
}

bool JitFuncInfo::ParseBindInfo(std::string strInfo, VarInfo& varInfo) {
    bool bound = false;
    for (std::string item : split(strInfo, ';')) {
        std::vector<std::string> parts = split(trim(item), ':');
        if (parts.size() != 2) continue;
        std::string tag = trim(parts[0]), value = trim(parts[1]);
        if (tag == "__bind__") {
            varInfo.bindto = value;
            bound = true;
        } else if (tag == "__default__") {
            varInfo.defaultValue = value;
        }
    }
    return bound;
}
