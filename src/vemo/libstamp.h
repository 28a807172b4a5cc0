// LibStamp: what vemo keeps beside a cached library so that a process loads only a whole library
// built for this vemo, and knows which modules and sources it was built from.
#pragma once

#include <string>
#include <vector>

struct LibModuleRecord {
    std::string name;               // the Python module name
    std::string exportEntry;        // "namespace::Init_function" called by InitJitLib
    std::vector<std::string> srcs;  // generated and implementation sources it was compiled from
};

struct LibStamp {
    std::string fingerprint;  // BuildFingerprint() of the process that built the library
    long long size = -1;      // the library file's size in bytes
    std::string checksum;     // MD5 of the library file's bytes
    std::vector<std::string> includeDirs;
    std::vector<LibModuleRecord> modules;

    // False when the file is missing or is not a stamp of this format.
    bool Read(const std::string& file);
    // Written to a temporary name and renamed, so a reader never sees half a stamp.
    bool Write(const std::string& file) const;
};

// The stamp file of a library file.
std::string StampFileOf(const std::string& libFile);

// Fingerprint of what a generated library depends on besides its own sources: the shared headers
// it was compiled against (they define the host's slot table) and the interpreter's compiler
// settings. Computed once per process; empty when the headers cannot be read.
const std::string& BuildFingerprint(const std::string& headerFolder);

// Size and MD5 of a file's bytes; false when it cannot be read.
bool FileChecksum(const std::string& file, long long& size, std::string& checksum);

// Whether the stamp beside libFile vouches for bytes (libFile's content): a stamp of this format
// with this fingerprint, size and checksum. checksum receives the MD5 of bytes.
bool StampVouches(const std::string& libFile, const std::string& bytes,
                  const std::string& fingerprint, std::string& checksum);
