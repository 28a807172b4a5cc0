// Trust of what a _jit_ folder holds: ownership and write permissions of its files and folders.
#include "library/cache_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "utility.h"

std::string OpenToOthers(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return Format("it is owned by uid %u, not by this user", (unsigned)st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return Format("its group or other users may write it (mode %03o)",
                      (unsigned)(st.st_mode & 0777));
    return "";
}

// The folder part of a file path; "." for a bare name.
static std::string FolderOf(const std::string& file) {
    size_t sep = file.rfind('/');
    if (sep == std::string::npos) return ".";
    return sep == 0 ? "/" : file.substr(0, sep);
}

bool TrustedCacheFile(const std::string& file) {
    // The folder above counts too: whoever may write it could swap the file's folder for theirs.
    std::string folder = FolderOf(file);
    std::string what, reason;
    for (const std::string& path : {FolderOf(folder), folder, file}) {
        reason = OpenToOthers(path);
        what = path;
        if (!reason.empty()) break;
    }
    if (reason.empty()) return true;
    static std::set<std::string> reported;  // folders told of, used under the interpreter lock
    if (!reported.insert(folder).second) return false;
    std::string where = what == file ? "" : "the folder " + what + ": ";
    WriteStdout("vemo: not using " + file + ": " + where + reason +
                ", so another user could have written it; it counts as missing\n");
    return false;
}

bool KeepWriteToOwner(const std::string& file) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return false;
    if (!(st.st_mode & (S_IWGRP | S_IWOTH))) return true;
    return chmod(file.c_str(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) == 0;
}
