// Visual C++ discovery over folder trees made for the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "manager/jitmgr.h"

// Builds throwaway folder trees laid out like Visual C++ installations and checks which
// vcvarsall.bat path the search reports. MakeTree creates the folders and scripts, then the shared
// JITManager searches either a root passed to it or its two built-in roots. The result string
// starts as "unchanged", so a failed search can be seen to leave it alone.
static const char kScript[] = "/VC/Auxiliary/Build/vcvarsall.bat";

// Makes root/<folder> for each folder, and root/<edition>/VC/Auxiliary/Build/vcvarsall.bat for each
// "version/edition" in scripts.
static void MakeTree(const std::string& root, const std::vector<std::string>& folders,
                     const std::vector<std::string>& scripts) {
    // The single quotes keep spaces, parentheses and backslashes in the names from being read by
    // the shell.
    for (auto& folder : folders) system(("mkdir -p '" + root + "/" + folder + "'").c_str());
    for (auto& edition : scripts) {
        std::string build = root + "/" + edition + "/VC/Auxiliary/Build";
        system(("mkdir -p '" + build + "'").c_str());
        std::ofstream(build + "/vcvarsall.bat") << "@echo off\n";
    }
}

TEST(VcSearch, NewestVersionWithTheScriptWins) {
    // Versions count from 2017 to 3000 inclusive: 2016 and 3001 are passed over even with a script
    // in place. The long digit names exceed 32 and 64 bits, and must neither stop the search nor
    // hide 2017.
    struct Case {
        const char* what;
        std::vector<std::string> folders, scripts;
        const char* found;  // version/edition, or null when nothing is found
    } cases[] = {
        {"newest", {}, {"2017/Community", "2019/Professional"}, "2019/Professional"},
        {"newest lacks it", {"2019/Community"}, {"2017/Community"}, "2017/Community"},
        {"not versions", {}, {"1999/Community", "3001/Community", "2016/Community"}, nullptr},
        {"other folders",
         {"Installer", "Shared", "99999999999", "99999999999999999999999", "-2019", "x2019"},
         {"2017/BuildTools"}, "2017/BuildTools"},
        {"bounds", {}, {"2017/A", "3000/B"}, "3000/B"},
        {"empty", {}, {}, nullptr},
    };
    JITManager& m = JITManager::I();
    for (auto& k : cases) {
        char tmpl[] = "/tmp/vemo_vcXXXXXX";
        std::string root = mkdtemp(tmpl);
        MakeTree(root, k.folders, k.scripts);
        std::string result = "unchanged";
        EXPECT_EQ(m.SearchVC_CompilerWithPath(root, result), k.found != nullptr) << k.what;
        EXPECT_EQ(result, k.found ? root + "/" + k.found + kScript : "unchanged") << k.what;
        system(("rm -rf " + root).c_str());
    }
    // A root that does not exist gives the same answer as an empty one.
    std::string result = "unchanged";
    EXPECT_FALSE(m.SearchVC_CompilerWithPath("/no/such/root", result));
    EXPECT_EQ(result, "unchanged");
}

// The two installation roots are searched as given; here they are folders of the working directory.
TEST(VcSearch, SixtyFourBitRootFirst) {
    char tmpl[] = "/tmp/vemo_vcrootsXXXXXX";
    std::string work = mkdtemp(tmpl);
    char* saved = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(work.c_str()), 0);
    // Outside Windows a backslash is an ordinary character in a name, and these paths have no
    // leading slash. They therefore resolve inside the working directory, which is why the test
    // changes into work first.
    std::string x64 = "C:\\Program Files\\Microsoft Visual Studio";
    std::string x86 = "C:\\Program Files (x86)\\Microsoft Visual Studio";
    JITManager& m = JITManager::I();
    std::string result = "unchanged";
    EXPECT_FALSE(m.SearchVC_Compiler(result));
    EXPECT_EQ(result, "unchanged");
    MakeTree(work + "/" + x86, {}, {"2022/Enterprise"});
    MakeTree(work + "/" + x64, {"2022/Community"}, {"2019/Community"});
    EXPECT_TRUE(m.SearchVC_Compiler(result));
    EXPECT_EQ(result, x64 + "/2019/Community" + kScript);  // an older version of the first root
    // With the first root gone the search falls through to the second, and result, still holding
    // the earlier path, must be replaced.
    system(("rm -rf '" + work + "/" + x64 + "'").c_str());
    EXPECT_TRUE(m.SearchVC_Compiler(result));
    EXPECT_EQ(result, x86 + "/2022/Enterprise" + kScript);
    // The process leaves work before it is deleted, so later tests do not start in a folder that
    // is gone.
    ASSERT_EQ(chdir(saved), 0);
    free(saved);
    system(("rm -rf " + work).c_str());
}
