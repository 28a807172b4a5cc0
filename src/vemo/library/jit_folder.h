// The _jit_ folder beside a script: made on first need, private, and kept out of version control.
#pragma once

#include <string>

// Makes <folder>/_jit_ when it is missing, with a .gitignore of "*" so that built files never show
// up as changes of the user's project; returns the _jit_ path. Failures are left to the first write
// into the folder, which reports them with the path.
std::string EnsureJitFolder(const std::string& folder);

// Makes the folders a build of folder's library writes (_jit_ and its src, bin and obj) where they
// are missing, private to this user. False, with PermissionError naming the folder and why, when one
// cannot be made or written, or when _jit_ or its bin could be written by another user too.
bool PrepareBuildFolders(const std::string& folder);
