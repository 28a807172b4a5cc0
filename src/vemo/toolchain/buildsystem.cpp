// BuildSystem, source expansion: pattern entries with '>' exclusions, matched in a script's folder.
#include "toolchain/buildsystem.h"

#include <algorithm>
#include <unordered_set>

#include "utility.h"
#include "working_dir.h"

#define OB(o) ((PyObject*)(o).ptr())

// The function that matches one pattern: glob2.glob, or glob.glob(..., recursive=True) where glob2
// is not installed.
struct BuildSystem::Matcher {
    Tavlo::Object func;
    Tavlo::Object kwargs;  // null for glob2
    bool fallback = false;
};

bool PathBytes(PyObject* path, std::string& bytes) {
    PyObject* fsPath = PyOS_FSPath(path);  // new: str or bytes
    if (fsPath == nullptr) return false;
    PyObject* encoded = PyUnicode_Check(fsPath) ? PyUnicode_EncodeFSDefault(fsPath) : fsPath;
    if (encoded != fsPath) Py_DECREF(fsPath);
    if (encoded == nullptr) return false;
    bytes.assign(PyBytes_AS_STRING(encoded), (size_t)PyBytes_GET_SIZE(encoded));
    Py_DECREF(encoded);
    return true;
}

PyObject* PathText(const std::string& bytes) {
    return PyUnicode_DecodeFSDefaultAndSize(bytes.data(), (Py_ssize_t)bytes.size());
}

// The text of one source entry: a path object as a path, anything else by its text form (a
// number's digits, the repr of other values). False, with an error set, on failure.
static bool EntryText(PyObject* item, std::string& text) {
    if (PathBytes(item, text)) return true;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return ConvertFromObject(item, text);
}

// The exclude entries of the text after an entry's first '>': "[a,b]" lists several (the pieces
// are not trimmed), anything else is one.
static std::vector<std::string> ExcludeEntries(std::string text) {
    trim(text);
    if (text.size() > 1 && text.front() == '[' && text.back() == ']')
        return split(text.substr(1, text.size() - 2), ',');
    return {text};
}

// True for a pattern whose last part is "**".
static bool EndsWithGlobstar(const std::string& pattern) {
    return pattern == "**" || EndsWith(pattern, "/**");
}

bool BuildSystem::MakeMatcher(Matcher& matcher) {
    PyObject* glob2 = PyImport_ImportModule("glob2");
    if (glob2 != nullptr) {
        matcher.func = Tavlo::Object(PyObject_GetAttrString(glob2, "glob"));
        Py_DECREF(glob2);
        return matcher.func.ptr() != nullptr;
    }
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
    PyErr_Clear();
    PyObject* glob = PyImport_ImportModule("glob");
    if (glob == nullptr) return false;
    matcher.func = Tavlo::Object(PyObject_GetAttrString(glob, "glob"));
    Py_DECREF(glob);
    if (matcher.func.ptr() == nullptr) return false;
    matcher.kwargs = Tavlo::Object(Py_BuildValue("{s:O}", "recursive", Py_True));
    matcher.fallback = true;
    return matcher.kwargs.ptr() != nullptr;
}

// The paths one pattern matches with curFolder as working directory, sorted, so that the order
// does not depend on the file system's listing order nor on the matcher.
bool BuildSystem::MatchPattern(const Matcher& matcher, const std::string& curFolder,
                               const std::string& pattern, std::vector<std::string>& matches) {
    Tavlo::Object args(Py_BuildValue("(N)", PathText(pattern)));
    if (args.ptr() == nullptr) return false;
    Tavlo::Object found;
    bool matched = RunInFolder(curFolder, [&]() {
        found = Tavlo::Object(PyObject_Call(OB(matcher.func), OB(args), OB(matcher.kwargs)));
        return found.ptr() != nullptr;
    });
    if (!matched) return false;
    Tavlo::Object items(
        PySequence_Fast(OB(found), "vemo: the pattern matcher returned no sequence"));
    if (items.ptr() == nullptr) return false;
    Py_ssize_t count = PySequence_Fast_GET_SIZE(OB(items));
    for (Py_ssize_t i = 0; i < count; i++) {
        std::string path;
        if (!PathBytes(PySequence_Fast_GET_ITEM(OB(items), i), path)) return false;
        matches.push_back(path);
    }
    // glob.glob also yields the folder itself for "folder/**"; glob2 does not.
    if (matcher.fallback && EndsWithGlobstar(pattern)) {
        std::string root = pattern.substr(0, pattern.size() - 2);
        matches.erase(std::remove(matches.begin(), matches.end(), root), matches.end());
    }
    std::sort(matches.begin(), matches.end());
    return true;
}

// FileNotFoundError naming a source that does not exist, or a pattern that matches nothing.
static void ReportNoMatch(const std::string& curFolder, const std::string& pattern) {
    bool wildcard = pattern.find_first_of("*?[") != std::string::npos;
    std::string path = pattern[0] == '/' ? pattern : curFolder + pattern;
    if (wildcard)
        PyErr_Format(PyExc_FileNotFoundError, "vemo: the source pattern '%s' matches no file in %s",
                     pattern.c_str(), curFolder.c_str());
    else
        PyErr_Format(PyExc_FileNotFoundError, "vemo: no such source file: '%s'", path.c_str());
}

bool BuildSystem::ExpandEntries(const Matcher& matcher, const std::string& curFolder,
                                const std::vector<std::string>& srcs,
                                std::vector<std::string>& result, bool mustMatch) {
    for (const std::string& entry : srcs) {
        size_t mark = entry.find('>');
        std::string pattern = entry.substr(0, mark);
        std::vector<std::string> excludedPaths;
        if (mark != std::string::npos) {
            std::vector<std::string> excludes = ExcludeEntries(entry.substr(mark + 1));
            if (!ExpandEntries(matcher, curFolder, excludes, excludedPaths, false)) return false;
        }
        std::unordered_set<std::string> excluded(excludedPaths.begin(), excludedPaths.end());
        if (pattern.empty()) {
            auto isExcluded = [&](const std::string& p) { return excluded.count(p) != 0; };
            result.erase(std::remove_if(result.begin(), result.end(), isExcluded), result.end());
            continue;
        }
        std::vector<std::string> matches;
        if (!MatchPattern(matcher, curFolder, pattern, matches)) return false;
        if (mustMatch && matches.empty()) {
            ReportNoMatch(curFolder, pattern);
            return false;
        }
        for (const std::string& path : matches)
            if (excluded.count(path) == 0) result.push_back(path);
    }
    return true;
}

std::vector<std::string> BuildSystem::ParseFolder(std::string curFolder,
                                                  std::vector<std::string>& srcs) {
    Matcher matcher;
    std::vector<std::string> result;
    if (!MakeMatcher(matcher) || !ExpandEntries(matcher, curFolder, srcs, result, true)) return {};
    return result;
}

// Fills list (a new list) with the paths, each relative one made absolute against curFolder.
bool BuildSystem::ToAbsolutePaths(const std::string& curFolder,
                                  const std::vector<std::string>& paths, Tavlo::Object& list) {
    Tavlo::Object osPath(PyImport_ImportModule("os.path"));
    Tavlo::Object folder(PathText(curFolder));
    list = Tavlo::Object(PyList_New(0));
    if (osPath.ptr() == nullptr || folder.ptr() == nullptr || list.ptr() == nullptr) return false;
    for (const std::string& path : paths) {
        Tavlo::Object text(PathText(path));
        if (text.ptr() == nullptr) return false;
        Tavlo::Object isAbs(PyObject_CallMethod(OB(osPath), "isabs", "O", OB(text)));
        int absolute = isAbs.ptr() ? PyObject_IsTrue(OB(isAbs)) : -1;
        if (absolute < 0) return false;
        if (!absolute) {
            Tavlo::Object joined(
                PyObject_CallMethod(OB(osPath), "join", "OO", OB(folder), OB(text)));
            if (joined.ptr() == nullptr) return false;
            text = Tavlo::Object(PyObject_CallMethod(OB(osPath), "abspath", "O", OB(joined)));
            if (text.ptr() == nullptr) return false;
        }
        if (PyList_Append(OB(list), OB(text)) < 0) return false;
    }
    return true;
}

Tavlo::Object BuildSystem::ExpandWildCast(std::string curFolder, Tavlo::Object sources) {
    PyObject* src = OB(sources);
    if (src == nullptr || !(PyList_Check(src) || PyTuple_Check(src))) {
        PyErr_Format(PyExc_TypeError,
                     "vemo.expand: expected a list or tuple of source patterns, got %s",
                     src ? Py_TYPE(src)->tp_name : "nothing");
        return Tavlo::Object();
    }
    // A snapshot, so that conversions running Python code cannot change the list under us.
    Tavlo::Object items(PySequence_Tuple(src));
    if (items.ptr() == nullptr) return Tavlo::Object();
    std::vector<std::string> entries;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(OB(items)); i++) {
        std::string text;
        if (!EntryText(PyTuple_GET_ITEM(OB(items), i), text)) return Tavlo::Object();
        entries.push_back(text);
    }
    Matcher matcher;
    std::vector<std::string> paths;
    Tavlo::Object list;
    if (!MakeMatcher(matcher) || !ExpandEntries(matcher, curFolder, entries, paths, true) ||
        !ToAbsolutePaths(curFolder, paths, list))
        return Tavlo::Object();
    return list;
}
