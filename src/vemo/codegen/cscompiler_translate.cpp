// JitCompiler::TranslateCode: a whole Python function text read into name/type pairs, a return text
// and a body, with every piece kept exactly as written.
#include <regex>

#include "codegen/compiler.h"
#include "describe/header_pattern.h"
#include "utility.h"

// One parameter: a name up to ':' or ',', then optionally ':' and a type up to ','.
static const std::regex& ParameterPattern() {
    static const std::regex pattern("([^:,]+)(?::([^,]+))?,?", std::regex::ECMAScript);
    return pattern;
}

bool JitCompiler::TranslateCode(std::string&, std::string& code, FuncParseInfo& info) {
    std::smatch header;
    if (!std::regex_search(code, header, HeaderPattern())) return false;
    std::string vars = header[2].str();
    std::smatch var;
    while (std::regex_search(vars, var, ParameterPattern())) {
        info.parameters.emplace_back(var[1].str(), var[2].matched ? var[2].str() : "");
        vars = var.suffix().str();
    }
    info.retType = header[3].matched ? header[3].str() : "";
    info.body = header.suffix().str();
    ReplaceAll(info.body, "\"\"\"", "");
    return true;
}
