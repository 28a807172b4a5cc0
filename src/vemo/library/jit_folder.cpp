// The _jit_ folder beside a script: made on first need, private, and kept out of version control.
#include "library/jit_folder.h"

#include "file_io.h"
#include "utility.h"

std::string EnsureJitFolder(const std::string& folder) {
    std::string jitFolder = folder + "/_jit_";
    _mkdir(jitFolder.c_str());
    std::string ignore = jitFolder + "/.gitignore";
    if (!exists(ignore)) WriteFileAtomic(ignore, "*\n");
    return jitFolder;
}
