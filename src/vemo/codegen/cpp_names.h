// Names in generated C++: identifiers made from Python names, string literals, line markers.
#pragma once

#include <string>

// A valid C++ identifier for a Python module, library or function name: each character that
// cannot stand in an identifier becomes "_", a leading digit gets "_" in front, and a C++ keyword
// or a name the generated code itself uses (std, Tavlo, JitHost, g_pHost, objs, ...) gets "_"
// behind. Other identifiers stay as they are.
std::string CppIdentifier(const std::string& name);

// text as the inside of a C++ string literal: quotes, backslashes and line breaks escaped.
std::string CppEscaped(const std::string& text);

// A native function body in braces, placed under the line numbers of the Python file it was
// written in, its first line being line `line` of `file` and the closing brace on its last line, so
// that the compiler's diagnostics (a missing return included) name that file and line; the text
// ends with a kResumeLinesMarker line. Plain braces around the body when `file` is empty (no Python
// source).
std::string BracedBodyUnderSourceLines(const std::string& body, const std::string& file, int line);

// The line that ends a body placed under a Python file's line numbers; ResumeGeneratedLines turns
// it into a line marker that gives the following lines the generated file's own numbers again.
extern const char* const kResumeLinesMarker;

// Replaces every line of text that is kResumeLinesMarker by a line marker naming file and the
// number of the line after it, so that diagnostics after a body point at the generated file.
void ResumeGeneratedLines(std::string& text, const std::string& file);

// An include named as a user writes it after #include: "name.h" (quotes dropped), <name> (kept
// as a system include) or a bare name.
std::string IncludeName(const std::string& written);
// Whether an include name is a system include, <name>.
bool IsSystemInclude(const std::string& name);
// The #include line of an include name, ending in a line break.
std::string IncludeLine(const std::string& name);
