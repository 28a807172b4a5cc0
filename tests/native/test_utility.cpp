// String and path helpers, directory listing and the caller's module folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "py_helpers.h"
#include "utility.h"

using Strings = std::vector<std::string>;

// An empty piece is kept at the start or between two separators, but not after the last one. So
// ",a" gives "" and "a", while "a,b," stops at "b", and empty input gives no pieces at all.
TEST(Utility, Split) {
    EXPECT_EQ(split("a,,b", ','), (Strings{"a", "", "b"}));
    EXPECT_EQ(split("a,b,", ','), (Strings{"a", "b"}));
    EXPECT_EQ(split("", ','), Strings{});
    EXPECT_EQ(split("abc", ','), Strings{"abc"});
    EXPECT_EQ(split(",a", ','), (Strings{"", "a"}));
}

// Only the six ASCII blanks are stripped. The bytes c2 a0 are the UTF-8 no-break space and must
// survive, as must the blank inside "x y".
TEST(Utility, TrimUsesExactlySixBlanks) {
    std::string all = " \t\n\r\f\v";
    EXPECT_EQ(trim(all), "");
    std::string s = "\t x y \v";
    EXPECT_EQ(trim(s), "x y");
    std::string nbsp = "\xc2\xa0x\xc2\xa0";
    EXPECT_EQ(trim(nbsp), "\xc2\xa0x\xc2\xa0");
    std::string l = "  a  ", r = "  a  ";
    EXPECT_EQ(ltrim(l), "a  ");
    EXPECT_EQ(rtrim(r), "  a");
}

// The inserted text contains the searched text, so a search that went back over it would never
// finish. Each of the two letters is doubled once, giving four.
TEST(Utility, ReplaceAllNeverSearchesInsertedText) {
    std::string s = "aa";
    ReplaceAll(s, "a", "aa");
    EXPECT_EQ(s, "aaaa");
    std::string p = "a\\b\\c";
    ReplaceAll(p, "\\", "/");
    EXPECT_EQ(p, "a/b/c");
}

TEST(Utility, Paths) {
    std::string left, right;
    std::string f = "file.cpp";
    SplitPath(f, left, right);
    EXPECT_EQ(left, "");
    EXPECT_EQ(right, "file.cpp");
    // The split falls at the last slash, which lands in neither half. Here right still holds
    // "file.cpp" from the call before, so the empty result shows that it is overwritten.
    std::string d = "/a/b/";
    SplitPath(d, left, right);
    EXPECT_EQ(left, "/a/b");
    EXPECT_EQ(right, "");
    std::string empty, drive = "C:/x", abs = "/x";
    EXPECT_FALSE(IsAbsPath(empty));
    // A drive letter does not make a path absolute here, whereas a leading slash does.
    EXPECT_FALSE(IsAbsPath(drive));
    EXPECT_TRUE(IsAbsPath(abs));
    std::string win = "a\\b\\c.h";
    MakeOSPath(win);
    EXPECT_EQ(win, "a/b/c.h");
}

TEST(Utility, DirMkdirExists) {
    // mkdtemp writes the chosen name over the six X's, so it needs a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/vemo_dirXXXXXX";
    std::string root = mkdtemp(tmpl);
    _mkdir((root + "/sub").c_str());
    _mkdir((root + "/sub").c_str());  // already there: nothing happens
    _mkdir((root + "/missing/deeper").c_str());  // one level only
    EXPECT_FALSE(exists(root + "/missing"));
    struct stat st;
    ASSERT_EQ(stat((root + "/sub").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions, which are for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ofstream(root + "/f.txt") << "x";
    symlink((root + "/f.txt").c_str(), (root + "/link").c_str());

    // The root gives the same lists with or without a trailing slash. Exact equality also shows
    // that "." and ".." are left out.
    for (std::string path : {root, root + "/"}) {
        Strings subs{"keep"}, files;
        ASSERT_TRUE(dir(path, subs, files));
        EXPECT_EQ(subs, (Strings{"keep", "sub"}));  // appended to, never cleared
        EXPECT_EQ(files, Strings{"f.txt"});          // the link is skipped
    }
    Strings subs, files;
    EXPECT_FALSE(dir(root + "/nope", subs, files));
    EXPECT_TRUE(exists(root + "/f.txt"));
    EXPECT_FALSE(exists(root + "/g.txt"));
    system(("rm -rf " + root).c_str());
}

// The text of a value, or a failure that carries the interpreter's error and leaves no text.
TEST(Utility, ConvertFromObject) {
    // The old text shows that a null object counts as success and still empties the output.
    std::string text = "stale";
    EXPECT_TRUE(ConvertFromObject(nullptr, text));
    EXPECT_EQ(text, "");
    struct Case {
        const char* expr;
        const char* text;   // null: the conversion fails
        PyObject* error;
    };
    Case cases[] = {
        {"'h\\u00e9'", "h\xc3\xa9", nullptr},
        {"12", "12", nullptr},
        {"int", "<class 'int'>", nullptr},
        {"type('S', (str,), {})('x')", "x", nullptr},
        {"'\\udc80'", nullptr, PyExc_UnicodeEncodeError},
        {"type('U', (), {'__repr__': lambda s: '\\udc80'})()", nullptr, PyExc_UnicodeEncodeError},
        {"type('R', (), {'__repr__': lambda s: 1 / 0})()", nullptr, PyExc_ZeroDivisionError},
    };
    for (auto& c : cases) {
        PyObject* value = PyEval(c.expr);
        text = "stale";
        bool done = ConvertFromObject(value, text);
        ASSERT_EQ(done, c.text != nullptr) << c.expr;
        if (done) {
            EXPECT_EQ(text, c.text);
            EXPECT_NO_PYERR();
        } else {
            EXPECT_EQ(text, "") << c.expr;
            EXPECT_PYERR(c.error);
        }
        Py_DECREF(value);
    }
}

// A C function adds no Python frame, so the current frame is still that of the code calling f().
// Returning null requires a pending exception, so an empty folder must come with an error set.
static PyObject* CallerFolder(PyObject*, PyObject*) {
    std::string folder = GetCallerPyModuleFolder();
    if (folder.empty()) return nullptr;
    return PyUnicode_FromString(folder.c_str());
}

// Runs code in a namespace whose __file__ is file (none when null), with f() bound to CallerFolder.
static PyObject* RunWithCaller(const char* file, const char* code) {
    // The function object keeps a pointer to this definition instead of copying it, so it has to
    // outlive the call.
    static PyMethodDef def = {"f", CallerFolder, METH_NOARGS, nullptr};
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    if (file) {
        PyObject* f = PyUnicode_FromString(file);
        PyDict_SetItemString(globals, "__file__", f);
        Py_DECREF(f);
    }
    PyObject* func = PyCFunction_New(&def, nullptr);
    PyDict_SetItemString(globals, "f", func);
    Py_DECREF(func);
    PyObject* rc = PyRun_String(code, Py_file_input, globals, globals);
    PyObject* result = nullptr;
    if (rc) {
        // The dictionary lends this reference, so the result needs its own before globals is
        // released. If the code raised, null is returned and the error stays pending for the
        // caller.
        result = PyDict_GetItemString(globals, "r");
        Py_XINCREF(result);
    }
    Py_XDECREF(rc);
    Py_DECREF(globals);
    return result;
}

TEST(Utility, CallerModuleFolderAtTopLevelAndInsideFunctions) {
    // Inside g() the frame is the function's, but its globals are the same dictionary, so the same
    // __file__ is found. The folder keeps its trailing slash.
    for (const char* code : {"r = f()\n", "def g():\n    return f()\nr = g()\n"}) {
        PyObject* r = RunWithCaller("/x/y/m.py", code);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(PyUnicode_AsUTF8(r), "/x/y/");
        Py_DECREF(r);
    }
}

TEST(Utility, CallerWithoutFileRaisesRuntimeError) {
    PyObject* r = RunWithCaller(nullptr, "r = f()\n");
    EXPECT_EQ(r, nullptr);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
    PyObject *type, *value, *tb;
    // The fetch clears the pending error and hands over its three references, which are released
    // below.
    PyErr_Fetch(&type, &value, &tb);
    PyObject* text = PyObject_Str(value);
    EXPECT_NE(std::string(PyUnicode_AsUTF8(text)).find("module file"), std::string::npos);
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}
