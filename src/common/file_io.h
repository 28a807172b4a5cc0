// Whole files: read in one piece, and written through a temporary name so readers never see half.
#pragma once

#include <string>

// The whole content of a file; false when it cannot be read (errno tells why).
bool ReadFileBytes(const std::string& path, std::string& bytes);

// Writes text to path through a temporary file and a rename; a file that already holds exactly
// text is left alone (its time too). False when the file cannot be written.
bool WriteFileAtomic(const std::string& path, const std::string& text);
