// Names in generated C++: identifiers made from Python names, string literals, line markers.
#include "codegen/cpp_names.h"

#include <algorithm>
#include <set>
#include <vector>

#include "utility.h"

// C++ keywords, and the names that generated code and its shared headers use around the user's
// names: a module or function of one of these names would hide or clash with them.
static bool IsTakenName(const std::string& word) {
    // Built on the first call and then shared. The match is on the whole word and case-sensitive,
    // so "Class" is free while "class" is taken.
    static const std::set<std::string> keywords{
        "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
        "case", "catch", "char", "char16_t", "char32_t", "char8_t", "class", "compl", "concept",
        "const", "const_cast", "consteval", "constexpr", "constinit", "continue", "co_await",
        "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
        "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
        "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
        "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
        "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
        "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
        "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
        "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
        // generated code and the shared headers
        "std", "Tavlo", "JitHost", "JitStream", "NimbalJitPtr", "STREAM_SIZE", "blockInfo",
        "blockIndex", "g_pHost", "JIT_EXPORT", "InitJitLib", "objs", "vars"};
    return keywords.count(word) != 0;
}

std::string CppIdentifier(const std::string& name) {
    std::string id = name;
    // Works byte by byte, so a two-byte UTF-8 letter outside the locale's alphabet becomes two
    // underscores. Different names can end up equal: "my-mod" and "my_mod" both give "my_mod".
    for (char& ch : id)
        if (!isalnum((unsigned char)ch) && ch != '_') ch = '_';
    // An empty name becomes "_", and "2d" becomes "_2d".
    if (id.empty() || isdigit((unsigned char)id[0])) id.insert(0, "_");
    // Tested last, on the finished identifier, because the replacements above can themselves
    // produce a taken name: "co-await" turns into "co_await" and leaves as "co_await_".
    if (IsTakenName(id)) id += "_";
    return id;
}

std::string CppEscaped(const std::string& text) {
    std::string literal;
    for (char ch : text) {
        if (ch == '"' || ch == '\\') literal += '\\';
        // A raw line break would end the literal early, so it is written as backslash and n, and
        // continue keeps the break itself out.
        if (ch == '\n') {
            literal += "\\n";
            continue;
        }
        literal += ch;
    }
    return literal;
}

// Compared as a whole line, so it has to stand alone on its line. It is a valid #line directive in
// its own right, so text that still holds it remains compilable.
const char* const kResumeLinesMarker = "#line 1 \"<generated code after a body>\"";

std::string BracedBodyUnderSourceLines(const std::string& body, const std::string& file, int line) {
    if (file.empty()) return "\n{" + body + "\n}\n";
    int breaks = (int)std::count(body.begin(), body.end(), '\n');
    int lastLine = line + breaks - (!body.empty() && body.back() == '\n' ? 1 : 0);
    std::string name = CppEscaped(file);
    // The closing brace stands on the body's last line, where a missing return is reported.
    return Format("\n{\n#line %d \"%s\"\n", line, name.c_str()) + body +
           Format("\n#line %d \"%s\"\n}\n", lastLine, name.c_str()) + kResumeLinesMarker + "\n";
}

void ResumeGeneratedLines(std::string& text, const std::string& file) {
    std::vector<std::string> lines = split(text, '\n');
    bool endsWithBreak = !text.empty() && text.back() == '\n';
    std::string out;
    int number = 0;
    for (const std::string& line : lines) {
        number++;
        if (line == kResumeLinesMarker)
            out += Format("#line %d \"%s\"\n", number + 1, CppEscaped(file).c_str());
        else
            out += line + "\n";
    }
    // The loop ends every line with a break, so the last one is taken off again when the text came
    // without it.
    if (!endsWithBreak && !out.empty()) out.pop_back();
    text = out;
}

std::string IncludeName(const std::string& written) {
    std::string name = written;
    trim(name);
    // The size test keeps a lone quote, which is both front and back, from being taken for a pair.
    // Trimming comes first, since outer spaces would hide the quotes.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    return name;
}

bool IsSystemInclude(const std::string& name) {
    return name.size() >= 2 && name.front() == '<' && name.back() == '>';
}

std::string IncludeLine(const std::string& name) {
    // Quotes are added here, so name has to come without them, as IncludeName returns it.
    return IsSystemInclude(name) ? "#include " + name + "\n" : "#include \"" + name + "\"\n";
}
