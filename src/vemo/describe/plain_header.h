// Reading a plain function header without the interpreter's parser.
#pragma once

#include <string>

#include "describe/jitfuncinfo_header.h"

// Reads the header of code when it is plain: decorators, then "def name(parameters) -> type:" where
// each parameter is a name with an optional annotation and default made of names, numbers, dots,
// '|', '+' and '-' only (no quotes, brackets, comments or stars). For such a header the reading is
// the one the interpreter's parser gives. False, with reading untouched, for any other text, which
// is then left to the parser.
bool ReadPlainHeader(const std::string& code, HeaderReading& reading);
