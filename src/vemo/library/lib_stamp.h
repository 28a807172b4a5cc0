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

// A file the compiler read for a library (a header found anywhere, an implementation file) and its
// time in nanoseconds and size when the build started; -1 when it changed while the build ran.
struct LibDependency {
    std::string path;
    long long mtimeNs = -1;
    long long size = -1;
};

// Whether a file still has the time and size a dependency record gives it.
bool DependencyCurrent(const LibDependency& dep);

// A module left out of a build because its sources did not compile.
struct BrokenModule {
    std::string name;
    std::string message;             // the compiler's diagnostics
    bool depsKnown = false;          // whether deps lists what the compiler read
    std::vector<LibDependency> deps;  // as they were when it failed
    std::string sourceKey;           // the hashes of the module's functions then (JitLib's)
};

struct LibStamp {
    std::string fingerprint;  // BuildFingerprint() of the process that built the library
    long long size = -1;      // the library file's size in bytes
    std::string checksum;     // MD5 of the library file's bytes
    std::vector<std::string> includeDirs;
    std::vector<LibModuleRecord> modules;
    std::vector<LibDependency> dependencies;

    // Whether every file the library was compiled from is as it was: a library whose headers
    // changed is as stale as one whose Python source changed.
    bool DependenciesCurrent() const;

    // False when the file is missing or is not a stamp of this format.
    bool Read(const std::string& file);
    // Reads the stamp beside libFile; false unless it is one of this format made with the
    // fingerprint wanted (never when wanted is empty), which no other user could have written.
    bool ReadFor(const std::string& libFile, const std::string& wanted);
    // Whether this stamp vouches for a library's bytes, whose MD5 is md5OfBytes: same size and MD5.
    bool Vouches(const std::string& bytes, const std::string& md5OfBytes) const;
    // Written to a temporary name and renamed, so a reader never sees half a stamp; only its owner
    // may write it.
    bool Write(const std::string& file) const;
};

// The stamp file of a library file.
std::string StampFileOf(const std::string& libFile);

// Fingerprint of what a generated library depends on besides its own sources: the shared headers
// it was compiled against (they define the host's slot table) and the interpreter's compiler
// settings (the file they come from, by its path, size and time, where it is found). Computed once
// per process; empty when the headers cannot be read.
const std::string& BuildFingerprint(const std::string& headerFolder);
