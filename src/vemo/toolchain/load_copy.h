// Private copies that libraries are loaded from, so that no later write of the library file
// changes code mapped into the process.
#pragma once

#include <string>

struct LoadCopy {
    std::string path;  // what the loader opens
    int fd = -1;       // the memory file behind path, open while the library stays loaded; else -1
};

// Writes a library's bytes to a fresh file beside libFile or, where that folder cannot be written
// (a read-only deployment), to an anonymous memory file. False, with errno set, when neither can
// be made.
bool MakeLoadCopy(const std::string& libFile, const std::string& bytes, LoadCopy& copy);

// Once the loader has mapped the copy: a file copy is removed (the mapping stays); a memory file
// stays open, as its path names the library for as long as it is loaded.
void DropLoadCopyFile(const LoadCopy& copy);
