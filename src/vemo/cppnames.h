// Names in generated C++: identifiers made from Python names, string literals, line markers.
#pragma once

#include <string>

// A valid C++ identifier for a Python module, library or function name: each character that
// cannot stand in an identifier becomes "_", a leading digit gets "_" in front, and a C++ keyword
// gets "_" behind. Identifiers stay as they are.
std::string CppIdentifier(const std::string& name);

// text as the inside of a C++ string literal: quotes, backslashes and line breaks escaped.
std::string CppEscaped(const std::string& text);

// Ends the line marker placed after a body: the line after it (the function's closing brace)
// still counts as the body's last line, and ResumeGeneratedLines puts the generated file's own
// line numbers back after that line.
extern const char* const kResumeLinesMarker;

// Adds, after the line that follows each line ending in kResumeLinesMarker, a line marker naming
// file and the number of the next line, so that diagnostics after a body point at the generated
// file again.
void ResumeGeneratedLines(std::string& text, const std::string& file);
