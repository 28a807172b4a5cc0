// The _jit_ folder beside a script: made on first need, private, and kept out of version control.
#include "library/jit_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_io.h"
#include "library/cache_trust.h"
#include "utility.h"

std::string EnsureJitFolder(const std::string& folder) {
    std::string jitFolder = folder + "/_jit_";
    _mkdir(jitFolder.c_str());
    std::string ignore = jitFolder + "/.gitignore";
    if (!exists(ignore)) WriteFileAtomic(ignore, "*\n");
    return jitFolder;
}

// PermissionError: the library of folder cannot be built because of what (a path below folder).
static bool CannotBuild(const std::string& folder, const std::string& what,
                        const std::string& why) {
    PyErr_Format(PyExc_PermissionError, "vemo cannot build the library of %s: %s %s",
                 folder.c_str(), what.c_str(), why.c_str());
    return false;
}

// Makes folder/name when missing; then it must be writable by this user and, when private, by no
// other. One that another process made in the meantime is checked as any other.
static bool PrepareFolder(const std::string& folder, const std::string& name, bool isPrivate) {
    std::string path = folder + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return CannotBuild(folder, name, Format("cannot be created (%s)", strerror(errno)));
    if (faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return CannotBuild(folder, name, Format("is not writable (%s)", strerror(errno)));
    std::string reason = isPrivate ? OpenToOthers(path) : "";
    if (!reason.empty())
        return CannotBuild(folder, name, "could be written by another user too: " + reason +
                                             "; make it private (chmod 700) or delete _jit_");
    return true;
}

// _jit_ and bin hold what is loaded: no other user may write them. Only this user can make or
// replace the folders of a private _jit_, so src and obj are this user's own.
bool PrepareBuildFolders(const std::string& folder) {
    EnsureJitFolder(folder);
    return PrepareFolder(folder, "_jit_", true) && PrepareFolder(folder, "_jit_/src", false) &&
           PrepareFolder(folder, "_jit_/bin", true) && PrepareFolder(folder, "_jit_/obj", false);
}
