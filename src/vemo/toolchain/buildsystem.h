// BuildSystem: source patterns relative to a script's folder, and C/C++ targets built from them.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "Jit_Object.h"
#include "singleton.h"

// The bytes of a path given as str, bytes or os.PathLike, as the file system sees them (undecodable
// names round-trip through their surrogate escapes). False, with an error set, on failure.
bool PathBytes(PyObject* path, std::string& bytes);
// A new str for path bytes, or null with an error set.
PyObject* PathText(const std::string& bytes);

// One link key of a target description and the keyword under which the link call receives it.
struct LinkKeyInfo {
    std::string key;            // the name in the target description
    std::string KeyPassToLink;  // the link call's keyword; empty when it is key itself
};

class BuildSystem : public Singleton<BuildSystem> {
public:
    // Keys of a target description handed to the compiler's compile() under the same name.
    static const char* const _configure_compile_keys_[7];
    // Keys of a target description handed to the link call.
    static const LinkKeyInfo _configure_link_keys_[8];

    // The paths matched by the pattern entries srcs ("pattern", "pattern>exclude",
    // "pattern>[ex1,ex2]", ">exclude"), matched with curFolder as working directory: relative to
    // curFolder for relative patterns, absolute for absolute ones. On failure: empty, with a Python
    // error set (callers test PyErr_Occurred()).
    std::vector<std::string> ParseFolder(std::string curFolder, std::vector<std::string>& srcs);

    // A new list of the absolute paths matched by the pattern entries of the list or tuple
    // sources (borrowed through the Object); a null Object, with a Python error set, on failure.
    Tavlo::Object ExpandWildCast(std::string curFolder, Tavlo::Object sources);

    // Compiles and links the target described by the keywords kwargs (may be null); positional
    // arguments are more source entries. Both are borrowed. A new reference to True, or null with
    // the failing step's error set.
    PyObject* Build(PyObject* args, PyObject* kwargs);

private:
    friend class Singleton<BuildSystem>;
    BuildSystem() {}

    struct Matcher;
    bool MakeMatcher(Matcher& matcher);
    bool MatchPattern(const Matcher& matcher, const std::string& curFolder,
                      const std::string& pattern, std::vector<std::string>& matches);
    // Expands the entries into result; with mustMatch, an entry whose pattern matches nothing is
    // an error (FileNotFoundError naming it).
    bool ExpandEntries(const Matcher& matcher, const std::string& curFolder,
                       const std::vector<std::string>& srcs, std::vector<std::string>& result,
                       bool mustMatch);
    bool ToAbsolutePaths(const std::string& curFolder, const std::vector<std::string>& paths,
                         Tavlo::Object& list);
};
