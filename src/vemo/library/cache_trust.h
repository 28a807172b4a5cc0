// Trust of what a _jit_ folder holds: only files that no other user could have written are used.
#pragma once

#include <string>

// Why path could have been written by another user: "" when it is owned by this process's user or
// by root and neither its group nor others may write it, and when it does not exist (a missing
// file is its caller's concern); else a reason such as "it is owned by uid 1001".
std::string OpenToOthers(const std::string& path);

// Whether a file of a library folder may be used: neither the file, nor its folder, nor the folder
// above that is open to other users. The first file refused in a folder is reported on sys.stdout.
bool TrustedCacheFile(const std::string& file);

// Takes the group and others' write permission off a file vemo wrote, so that a umask letting the
// group write does not make it untrusted. False, with errno set, when it cannot be changed.
bool KeepWriteToOwner(const std::string& file);
