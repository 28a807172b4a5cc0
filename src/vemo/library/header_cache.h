// Header readings kept beside a folder's library, so that warm starts skip the Python parser.
#pragma once

#include <string>

#include "describe/jitfuncinfo_header.h"

// Reads the header of code, function name's text in the file source, like ReadFunctionHeader, taking
// the reading from the folder's cache (<folder>/_jit_/headers, one file per source file, keyed by
// the interpreter version and the exact text) when one is there, and storing a fresh reading in it.
// An empty folder means no cache.
bool ReadFunctionHeaderCached(const std::string& folder, const std::string& source,
                              const std::string& name, const std::string& code,
                              HeaderReading& reading);
