// Python source split into physical and logical lines, as the interpreter reads it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One logical line of Python source: its physical lines [first, last], the column of its first
// token, whether it holds only a comment, and whether it holds a formatted string (whose fields may
// hold quotes of its own kind, which the scan does not follow).
struct LogicalLine {
    size_t first, last;
    size_t column;
    bool commentOnly;
    bool formatted;
};

// The lines of a source file, each with its "\n", pointing into the text they were split from.
using Lines = std::vector<std::string_view>;

// Splits text into lines the way the interpreter reads source files: "\r\n" and "\r" end lines as
// "\n" does, and a last line without a line end gets one. The lines point into text, which is
// given those line ends.
Lines SourceLines(std::string& text);

// Reads the logical line that starts on the first line from `row` on that is not blank: strings
// (also triple-quoted ones over many lines), comments, brackets and backslash continuations keep a
// logical line going. 1 when one was read, `row` then being the line after it; 0 when only blank
// lines are left; -1 when the text ends inside a string or bracket.
int NextLogicalLine(const Lines& lines, size_t& row, LogicalLine& logical);

// Reads the logical lines from `row` on up to the first that is not a decorator, into `statement`,
// whose `formatted` then tells whether it or a decorator before it holds a formatted string; what
// NextLogicalLine returns for it.
int SkipDecorators(const Lines& lines, size_t& row, LogicalLine& statement);

// Whether line holds word at col, not followed by a letter, digit or '_'.
bool StartsWithWord(std::string_view line, size_t col, const char* word);
