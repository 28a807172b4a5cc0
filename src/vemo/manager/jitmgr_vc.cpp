// Visual C++ discovery: the environment script of the newest installed version under the
// installation roots.
#include <algorithm>
#include <cstdlib>

#include "manager/jitmgr.h"
#include "utility.h"

#ifdef _WIN32
static const char kSep[] = "\\";
#else
static const char kSep[] = "/";
#endif

// The version a folder name stands for: its leading decimal number (blanks and a sign allowed before
// it), when it lies in 2017..3000, the years that name versions. False otherwise: no number reads as
// 0, and one past the range of long as LONG_MIN or LONG_MAX.
static bool VersionOf(const std::string& name, int& version) {
    long value = strtol(name.c_str(), nullptr, 10);
    if (value < 2017 || value > 3000) return false;
    version = (int)value;
    return true;
}

bool JITManager::SearchVC_Compiler(std::string& vc_init_file) {
    return SearchVC_CompilerWithPath("C:\\Program Files\\Microsoft Visual Studio", vc_init_file) ||
           SearchVC_CompilerWithPath("C:\\Program Files (x86)\\Microsoft Visual Studio",
                                     vc_init_file);
}

bool JITManager::SearchVC_CompilerWithPath(std::string root, std::string& vc_init_file) {
    std::vector<std::string> subfolders, files;
    dir(root, subfolders, files);
    std::vector<int> versions;
    for (const std::string& name : subfolders) {
        int version = 0;
        if (VersionOf(name, version)) versions.push_back(version);
    }
    std::sort(versions.begin(), versions.end());
    for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
        std::string versionFolder = root + kSep + std::to_string(*it);
        std::vector<std::string> editions, ignored;
        dir(versionFolder, editions, ignored);
        for (const std::string& edition : editions) {
            std::string candidate = versionFolder + kSep + edition + kSep + "VC" + kSep +
                                    "Auxiliary" + kSep + "Build" + kSep + "vcvarsall.bat";
            if (exists(candidate)) {
                vc_init_file = candidate;
                return true;
            }
        }
    }
    return false;
}
