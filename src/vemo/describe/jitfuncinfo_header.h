// Reading a decorated function's header and its native body from the function's source text.
#pragma once

#include <string>
#include <vector>

#include "describe/jitfuncinfo.h"

// What a header says: the function's name, return annotation text, parameters (self left out) and
// the byte offset in the source where the body starts: just after the ':' that closes the header,
// or after a Python comment that follows it on its line.
struct HeaderReading {
    std::string name;
    std::string returnType;
    std::vector<VarInfo> parameters;
    size_t bodyStart = 0;
};

// Reads the first function header in code. A plain header (plain_header.h) is read by a scan;
// other source the interpreter parses is read with its parser, so annotations and defaults may hold
// any Python expression; other text is searched with the header pattern. False when there is no
// header; with ValueError set when the header has parameters native code cannot take (*args,
// **kwargs); with the import's error set when the parser's helper cannot be imported.
bool ReadFunctionHeader(const std::string& code, HeaderReading& reading);

// The parser's reading alone (_vemo/func_header.py). 1: read; 0: the parser does not take the text;
// -1: refused, with ValueError set, or the parser cannot be imported, with the import's error set.
int ReadHeaderWithParser(const std::string& code, HeaderReading& reading);

// The native body: the source after bodyStart without the quotes of the body string (three single
// quotes when it opens with them, else every three double quotes) and its prefix (r, u).
std::string FunctionBody(const std::string& code, size_t bodyStart);

// The 1-based line of code that holds the byte at offset.
int LineOfOffset(const std::string& code, size_t offset);
