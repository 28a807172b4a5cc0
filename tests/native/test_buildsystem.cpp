// BuildSystem pattern expansion called from native code, as project generation calls it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "toolchain/buildsystem.h"
#include "py_helpers.h"
#include "utility.h"

using Strings = std::vector<std::string>;

namespace {

std::string WorkingDir() {
    // With a null buffer getcwd allocates the result itself, so it must be freed here. On failure
    // it gives null, the text is empty, and free accepts the null.
    char* cwd = getcwd(nullptr, 0);
    std::string text(cwd ? cwd : "");
    free(cwd);
    return text;
}

// A temporary folder with a.c, b.c and sub/c.c; its path ends in '/'.
std::string MakeSourceFolder() {
    // mkdtemp writes the folder's final name over the X's, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vemo_buildsys_XXXXXX";
    std::string folder = std::string(mkdtemp(pattern)) + "/";
    mkdir((folder + "sub").c_str(), 0700);
    for (const char* name : {"a.c", "b.c", "sub/c.c"}) std::ofstream(folder + name) << "\n";
    return folder;
}

}  // namespace

TEST(BuildSystem, ParseFolderMatchesInTheFolderAndComesBack) {
    std::string folder = MakeSourceFolder();
    std::string before = WorkingDir();
    // What follows '>' is taken out. The first entry leaves a.c, the entry with nothing before '>'
    // drops the sub/c.c matched earlier, and the last entry adds b.c, giving a.c, b.c.
    Strings srcs = {"*.c>b.c", "sub/*.c", "**/*.c>[a.c,b.c]", ">sub/c.c", "b.c"};
    EXPECT_EQ(BuildSystem::I().ParseFolder(folder, srcs), (Strings{"a.c", "b.c"}));
    EXPECT_NO_PYERR();
    // The working directory belongs to the whole process, so a change left behind would reach
    // every later test that uses relative paths.
    EXPECT_EQ(WorkingDir(), before);
    std::filesystem::remove_all(folder);
}

TEST(BuildSystem, ParseFolderOfMissingFolderSetsOSError) {
    std::string before = WorkingDir();
    Strings srcs = {"*.c"};
    EXPECT_EQ(BuildSystem::I().ParseFolder("/no/such/folder/vemo/", srcs), Strings{});
    EXPECT_PYERR(PyExc_FileNotFoundError);
    EXPECT_EQ(WorkingDir(), before);
}

TEST(BuildSystem, ExpandWildCastGivesANewListOfAbsolutePaths) {
    std::string folder = MakeSourceFolder();
    PyObject* sources = PyEval("['sub/*.c', 'a.c']");
    ASSERT_NE(sources, nullptr);
    {
        Tavlo::Object result =
            BuildSystem::I().ExpandWildCast(folder, Tavlo::Object(sources, true));
        ASSERT_NE(result.ptr(), nullptr);
        PyObject* list = (PyObject*)result.ptr();
        // A count of 1 means the result is the list's sole owner. The block ends that ownership
        // before the count of sources is checked, so a reference still held through the result
        // would show there.
        EXPECT_EQ(Py_REFCNT(list), 1);
        ASSERT_EQ(PyList_GET_SIZE(list), 2);
        EXPECT_EQ(PyUnicode_AsUTF8(PyList_GET_ITEM(list, 0)), folder + "sub/c.c");
        EXPECT_EQ(PyUnicode_AsUTF8(PyList_GET_ITEM(list, 1)), folder + "a.c");
    }
    EXPECT_EQ(Py_REFCNT(sources), 1);
    Py_DECREF(sources);
    EXPECT_NO_PYERR();
    std::filesystem::remove_all(folder);
}
