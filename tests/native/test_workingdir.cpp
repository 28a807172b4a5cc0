// Work run in a folder of its own: what it sees as its working directory, and what it reports.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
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

// The process's address space in bytes, as the kernel counts it against RLIMIT_AS.
static rlim_t AddressSpace() {
    std::ifstream status("/proc/self/status");
    std::string key;
    rlim_t kb = 0;
    while (status >> key)
        if (key == "VmSize:" && status >> kb) break;
    return kb * 1024;
}

// With no room left for a thread's stack, no thread starts: OSError, not an escaping exception.
TEST(WorkingDir, ThreadThatCannotStartIsAnOSError) {
    const size_t stackSize = 512u << 20;
    pthread_attr_t saved, big;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    ASSERT_EQ(pthread_attr_init(&big), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&big, stackSize), 0);
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
    rlimit tight = limit;
    tight.rlim_cur = AddressSpace() + stackSize / 4;
    bool ran = false, done = true;
    ASSERT_EQ(pthread_setattr_default_np(&big), 0);
    if (setrlimit(RLIMIT_AS, &tight) == 0) {
        try {
            done = RunInFolder("/", [&]() { return ran = true; });
        } catch (...) {
            ADD_FAILURE() << "an exception left RunInFolder";
        }
        setrlimit(RLIMIT_AS, &limit);
    }
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&big);
    pthread_attr_destroy(&saved);
    EXPECT_FALSE(done);
    EXPECT_FALSE(ran);
    EXPECT_PYERR(PyExc_OSError);
    EXPECT_TRUE(RunInFolder("/", [&]() { return ran = true; }));  // and threads start again
    EXPECT_TRUE(ran);
}
