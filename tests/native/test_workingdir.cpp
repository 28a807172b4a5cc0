// Work run in a folder of its own: what it sees as its working directory, and what it reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "py_helpers.h"
#include "working_dir.h"

static std::string CurrentDir() { return std::filesystem::current_path().string(); }

TEST(WorkingDir, WorkSeesItsFolderAndReportsToTheCaller) {
    std::string before = CurrentDir(), seen;
    EXPECT_TRUE(RunInFolder("/", [&]() {
        seen = CurrentDir();
        return true;
    }));
    EXPECT_NO_PYERR();
    EXPECT_EQ(seen, "/");
    EXPECT_EQ(CurrentDir(), before);

    // An error work leaves reaches the calling thread.
    EXPECT_FALSE(RunInFolder("/", []() {
        PyErr_SetString(PyExc_KeyError, "from work");
        return false;
    }));
    EXPECT_PYERR(PyExc_KeyError);

    // A folder that cannot be entered: OSError, and work does not run.
    bool ran = false;
    EXPECT_FALSE(RunInFolder("/no/such/folder", [&]() { return ran = true; }));
    EXPECT_PYERR(PyExc_FileNotFoundError);
    EXPECT_FALSE(ran);
}

TEST(WorkingDir, ExceptionThrownByWorkReachesTheCaller) {
    EXPECT_THROW(RunInFolder("/", []() -> bool { throw std::runtime_error("from work"); }),
                 std::runtime_error);
    EXPECT_NO_PYERR();
}
