// The _jit_ folder beside a script: made on first need, private, and kept out of version control.
#pragma once

#include <string>

// Makes <folder>/_jit_ when it is missing, with a .gitignore of "*" so that built files never show
// up as changes of the user's project; returns the _jit_ path. Failures are left to the first write
// into the folder, which reports them with the path.
std::string EnsureJitFolder(const std::string& folder);
