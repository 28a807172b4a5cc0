// The search pattern of a Python function header, shared by the parsers of decorated source.
#pragma once

#include <regex>

// Groups: 1 the name, 2 the parameter list, 3 the return annotation (when there is "->").
// Compiled once per process.
const std::regex& HeaderPattern();
