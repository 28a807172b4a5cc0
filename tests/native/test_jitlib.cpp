// The library table, module and function maps, keyword handling and the function description.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <fstream>

#include "codegen/cppcompiler.h"
#include "jit_folder.h"
#include "library/jitlib.h"
#include "manager/jitmgr.h"
#include "md5.h"
#include "py_helpers.h"

// Checks how libraries are kept by folder, how a library's maps join loaded stubs with function
// descriptions, how keywords are divided between library and function, and how loading fails. The
// table test works on the JITManager singleton, whose libraries stay for later tests, so its paths
// are unlike those used elsewhere; the other tests build their own JitLib. A JitFuncInfo gets its
// library, and its module index if that is not 0, before SetName, because SetName places it in the
// function map of that module.
TEST(LibraryTable, FoldersNamesAndModules) {
    JITManager& m = JITManager::I();
    int index = -1;
    JitLib* q = m.GetOrCreateLib(false, "/t1/p/q/m.py", "", &index);
    EXPECT_EQ(index, -1);  // no module added
    EXPECT_EQ(q->Path(), "/t1/p/q");
    EXPECT_EQ(q->LibFileName(), "q");
    EXPECT_EQ(q->ModuleCount(), 0);
    EXPECT_EQ(m.GetOrCreateLib(false, "/t1/p/q/n.py", "", nullptr), q);

    JitLib* self = m.GetOrCreateLib(true, "/t2/p/q/m.py", "self", &index);
    // The name "self" stands for the stem of the first file, so m.py gives "m". An empty name
    // gives the last part of the folder, as with "q" above and "w" below.
    EXPECT_EQ(self->LibFileName(), "m");
    EXPECT_EQ(index, 0);
    JitLib* again = m.GetOrCreateLib(true, "/t2/p/q/n.py", "other", &index);
    EXPECT_EQ(again, self);  // the first name of a folder stays its name
    EXPECT_EQ(again->LibFileName(), "m");
    EXPECT_EQ(index, 1);
    EXPECT_EQ(again->ModuleName(1), "n");

    JitLib* win = m.GetOrCreateLib(true, "C:\\w\\m.py", "", &index);
    EXPECT_EQ(win->Path(), "C:\\w");
    EXPECT_EQ(win->LibFileName(), "w");
    EXPECT_EQ(win->ModuleName(index), "m");
    JitLib* bare = m.GetOrCreateLib(true, "a.b.py", "", &index);
    // Without a folder both the path and the library name are empty. Just the last extension is
    // cut from the file name, so "a.b.py" becomes module "a.b".
    EXPECT_EQ(bare->Path(), "");
    EXPECT_EQ(bare->LibFileName(), "");
    EXPECT_EQ(bare->ModuleName(index), "a.b");

    // The search goes by the resulting file name, "m", not by the "self" that was passed in.
    EXPECT_EQ(m.SearchLibBySharedLibName("m"), self);
    EXPECT_EQ(m.SearchLibBySharedLibName("no-such-lib"), nullptr);
}

TEST(LibraryMaps, RegistrationAndDescriptionsMeet) {
    JitLib lib("/maps", "maps");
    EXPECT_EQ(lib.AddModule("a"), 0);
    EXPECT_EQ(lib.AddModule("b"), 1);
    // A name that is already there returns its old index and adds nothing, so the count stays at
    // 2.
    EXPECT_EQ(lib.AddModule("a"), 0);
    EXPECT_EQ(lib.ModuleCount(), 2);

    // Only the address of this int matters; it stands in for a stub and is never called.
    int stub = 0;
    lib.AddFuncPtr(0, "f", "h1", &stub);  // the loaded library registers before the decorator ran
    // This reference is used across all the calls below, which works only because the map does not
    // move its entries.
    FuncInfo& entry = lib.FuncMap(0)["f"];
    EXPECT_EQ(entry.hash, "h1");
    EXPECT_EQ(entry.pFuncInfo, nullptr);
    JitFuncInfo desc;
    desc.SetLib(&lib);
    std::string name = "f";
    // Naming the description is what links it to the waiting entry. No module index was set, so it
    // lands in module 0, where the stub was registered.
    desc.SetName(name);
    EXPECT_EQ(entry.pFuncInfo, &desc);
    EXPECT_EQ(entry.hash, "h1");  // stub and hash stay
    EXPECT_EQ((void*)entry.func, (void*)&stub);
    // Registering again replaces the hash but leaves the link to the description.
    lib.AddFuncPtr(0, "f", "h2", nullptr);
    EXPECT_EQ(entry.hash, "h2");
    EXPECT_EQ(entry.pFuncInfo, &desc);
    EXPECT_EQ(lib.QueryFuncOrClassInfo(0, "f"), &desc);
    // Each module has its own map, so the same name is unknown in module 1.
    EXPECT_EQ(lib.QueryFuncOrClassInfo(1, "f"), nullptr);
    std::string a = "a", b = "b", f = "f";
    EXPECT_EQ(lib.FindBlockFromNameSpace(a, f), &desc);
    EXPECT_EQ(lib.FindBlockFromNameSpace(b, f), nullptr);

    JitFuncInfo fresh;
    fresh.SetLib(&lib);
    fresh.SetModuleIndex(1);
    std::string g = "g";
    fresh.SetName(g);
    EXPECT_EQ(lib.FuncMap(1)["g"].hash, "");  // made by the decorator alone: its first call builds
    // Enough modules to make a growing container reallocate; an entry pointer kept by a
    // description would dangle if that moved the entries.
    for (int i = 0; i < 50; i++) lib.AddModule("m" + std::to_string(i));
    EXPECT_EQ(fresh.Entry(), &lib.FuncMap(1)["g"]);  // entries stay put while the maps grow
}

TEST(LibraryMaps, QueryFuncRefusesWhatCannotRun) {
    JitLib lib("/q", "q");
    lib.AddModule("m");
    JitFuncInfo desc;
    desc.SetLib(&lib);
    std::string lang = "rust", name = "f";
    // An unknown language is not an error at this point: it is recorded as undefine and fails once
    // the function is asked for.
    EXPECT_EQ(desc.SetLang(lang), undefine);
    desc.SetName(name);
    EXPECT_EQ(lib.QueryFunc(&desc), nullptr);  // no compiler: an error, not a rebuild
    EXPECT_PYERR(PyExc_NotImplementedError);
    // Only module 0 exists. The language is still undefine, so getting RuntimeError instead of
    // NotImplementedError also shows that the index is checked before the language.
    desc.SetModuleIndex(7);
    EXPECT_EQ(lib.QueryFunc(&desc), nullptr);
    EXPECT_PYERR(PyExc_RuntimeError);
}

static PyObject* Dict(const char* expr) { return PyEval(expr); }

TEST(Keywords, ParseKWArgsAppliesTheTable) {
    JITManager& m = JITManager::I();
    JitLib lib("/kw", "kw");
    std::string empty;
    lib.SetHaveCppFunc(true, empty);
    JitFuncInfo info;
    info.SetLib(&lib);
    PyObject* kw = Dict(
        "{'LANG': 'cpp', 'LibName': 'x', 'Debug': 1, 'ClassName': 'N', 'include_dir': ['i1', 'i2'],"
        " 'INCLUDE': 'a.h', 'impl': ['/'], 'Other': 5}");
    // Debug and the include folders go to the library, the class name and include files to the
    // function. A list adds each of its strings, a single string adds one entry.
    EXPECT_TRUE(m.ParseKWArgs(&lib, cpp, &info, kw));
    EXPECT_TRUE(lib.IsBuildWithDebug());
    EXPECT_EQ(info.ClassName(), "N");
    EXPECT_EQ(lib.IncludeDirs(), (std::vector<std::string>{"i1", "i2"}));
    EXPECT_EQ(info.IncludeFiles(), std::vector<std::string>{"a.h"});
    auto& cfg = info.GetCfg();
    // Keys kept in the configuration retain their spelling, so "LANG" is found and "lang" is not.
    for (const char* key : {"LANG", "LibName", "impl", "Other"}) EXPECT_EQ(cfg.count(key), 1u) << key;
    EXPECT_EQ(cfg.count("lang"), 0u);
    EXPECT_TRUE(info.IsExternImpl());
    PyObject* off = Dict("{'debug': False, 'include': ('t.h',), 'include_dir': 3}");
    m.ParseKWArgs(&lib, cpp, &info, off);
    EXPECT_TRUE(lib.IsBuildWithDebug());  // once marked, stays marked
    EXPECT_EQ(info.IncludeFiles().size(), 1u);  // a tuple adds nothing
    // The number given for 'include_dir' is ignored, and the two folders from before remain.
    EXPECT_EQ(lib.IncludeDirs().size(), 2u);
    PyObject* missing = Dict("{'impl': ['impl/']}");  // under the library's folder "/kw"
    JitFuncInfo other;
    other.SetLib(&lib);
    // Paths under 'impl' have to exist when the keywords are read; the "/" in the first dict does,
    // this one does not.
    EXPECT_FALSE(m.ParseKWArgs(&lib, cpp, &other, missing));
    EXPECT_PYERR(PyExc_FileNotFoundError);
    Py_DECREF(kw);
    Py_DECREF(off);
    Py_DECREF(missing);
}

TEST(Description, ConfigurationIncludesAndImplementationFiles) {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/vemo_descXXXXXX";
    std::string root = mkdtemp(tmpl);
    mkdir((root + "/impl").c_str(), 0700);
    mkdir((root + "/impl/sub").c_str(), 0700);
    for (const char* f : {"/impl/a.cpp", "/impl/b.h", "/impl/sub/c.cpp", "/one.cc", "/inc.h"})
        std::ofstream(root + f) << "x";
    JitLib lib(root, "d");
    JitFuncInfo info;
    info.SetLib(&lib);
    info.AddCfg("k", Tavlo::Object(1));
    info.AddCfg("k", Tavlo::Object(2));
    EXPECT_EQ((int)info.GetCfg()["k"], 1);  // the first value for a key wins
    // The key is matched exactly: "Impl" with a capital does not mark an external implementation.
    info.AddCfg("Impl", Tavlo::Object("impl/"));
    EXPECT_FALSE(info.IsExternImpl());

    // Backslashes become slashes and a relative name is put under the library's folder; an
    // absolute path is kept, and a blank name adds nothing.
    std::string inc = "inc\\x.h", abs = "/usr/include/x.h", blank;
    info.AddInclude(inc);
    info.AddInclude(abs);
    info.AddInclude(blank);
    std::vector<std::string> expected{root + "/inc/x.h", "/usr/include/x.h"};
    EXPECT_EQ(info.GetIncludesFileName(), expected);
    // By now the stored names are full paths, so a second call must not put the folder in front
    // again.
    EXPECT_EQ(info.GetIncludesFileName(), expected);
    EXPECT_EQ(info.IncludeFiles()[0], root + "/inc/x.h");

    JitFuncInfo asText;
    asText.SetLib(&lib);
    asText.AddCfg("impl", Tavlo::Object("impl/"));
    EXPECT_TRUE(asText.IsExternImpl());
    EXPECT_TRUE(asText.GetExternImplFileName().empty());  // one string is not a list

    JitFuncInfo impl;
    impl.SetLib(&lib);
    // The first two entries name the same folder, and its source is listed twice because
    // duplicates are kept. The folder that does not exist adds nothing and raises no error.
    impl.AddCfg("impl", Tavlo::Object(PyEval("['impl/', 'impl', 'one.cc', 'missing/']")));
    std::vector<std::string> files = impl.GetExternImplFileName();
    // Sources directly inside the folder (headers and subfolders left out), with or without a
    // trailing slash, and a single source file.
    EXPECT_EQ(files, (std::vector<std::string>{root + "/impl/a.cpp", root + "/impl/a.cpp",
                                               root + "/one.cc"}));
    system(("rm -rf " + root).c_str());
}

TEST(Description, FileTimeSpecFollowsModificationTimes) {
    char tmpl[] = "/tmp/vemo_specXXXXXX";
    std::string root = mkdtemp(tmpl);
    std::string header = root + "/h.h";
    std::ofstream(header) << "x";
    // The first element is the access time, the second the modification time; fixing both makes
    // the expected text predictable.
    struct timespec times[2] = {{0x5f000000, 0x100}, {0x5f000000, 0x100}};
    utimensat(AT_FDCWD, header.c_str(), times, 0);
    JitLib lib(root, "s");
    JitFuncInfo info;
    info.SetLib(&lib);
    std::string name = "h.h";
    info.AddInclude(name);
    // The line holds the path, the seconds and nanoseconds in hexadecimal, and the size: 0x100
    // nanoseconds print as 100, and the one byte "x" as 1.
    EXPECT_EQ(info.MakeFileChangeTimeSpec(header), header + ":5f000000.100:1\n");
    EXPECT_EQ(info.MakeFileChangeTimeSpec(root + "/none.h"), "");
    std::string spec = "keep:";
    // The lines are appended, so the text already in spec stays in front.
    info.BuildRelativeFileSpec(spec);
    EXPECT_EQ(spec, "keep:" + header + ":5f000000.100:1\n");
    // An edit within the same second changes the file-time lines: by nanoseconds and by size.
    std::string before = md5(spec + "source");
    // The seconds stay the same and the nanoseconds go from 0x100 to 0x4e8, so a hash built on
    // whole seconds would miss this edit.
    times[1].tv_nsec += 1000;
    utimensat(AT_FDCWD, header.c_str(), times, 0);
    std::string spec2 = "keep:";
    info.BuildRelativeFileSpec(spec2);
    EXPECT_NE(md5(spec2 + "source"), before);
    std::ofstream(header) << "xy";
    // Writing the file gave it a new time, so the old one is put back and the size, now 2, is the
    // sole difference.
    utimensat(AT_FDCWD, header.c_str(), times, 0);
    std::string spec3 = "keep:";
    info.BuildRelativeFileSpec(spec3);
    EXPECT_NE(spec3, spec2);
    system(("rm -rf " + root).c_str());
}

// The file of a shared library loaded into this process that has no InitJitLib.
static std::string ForeignLibraryFile() {
    Dl_info info;
    // dladdr names the library that contains the given function, here one that this program is
    // already linked with. An empty result stops the test before it is used in a shell command.
    if (dladdr((void*)&uuid_generate, &info) == 0 || info.dli_fname == nullptr) return "";
    return info.dli_fname;
}

// A library file that is missing, not vouched for, or loads but cannot register fails with its
// error set, and nothing of it stays loaded.
TEST(LibraryLoad, FailuresSetAnErrorAndLeaveNothingLoaded) {
    JitFolder folder;
    JitLib lib(folder.root, "load");
    std::string none;
    lib.SetHaveCppFunc(true, none);
    CppCompiler* compiler = static_cast<CppCompiler*>(lib.Compiler(cpp));
    std::string foreign = ForeignLibraryFile();
    ASSERT_FALSE(foreign.empty());
    std::string noInit = folder.root + "/noinit.so";
    // The same library goes to two places. At the cache path it is refused for its missing stamp;
    // under the other name it gets as far as loading and fails because it cannot register.
    system(("mkdir -p " + folder.jit + "/bin && cp " + foreign + " " + lib.CacheLibFile() + " && cp " +
            foreign + " " + noInit).c_str());
    struct Case {
        std::string file;
        PyObject* error;
        const char* message;
    };
    Case cases[] = {
        {folder.root + "/missing.so", PyExc_FileNotFoundError, "No such file"},
        {lib.CacheLibFile(), PyExc_ImportError, "not built whole by this vemo"},  // no stamp
        {noInit, PyExc_ImportError, "has no InitJitLib"},
    };
    for (auto& c : cases) {
        // All cases use one JitLib, so anything left loaded by one failure would also show in the
        // next case.
        EXPECT_FALSE(lib.LoadLib(c.file)) << c.file;
        EXPECT_NE(PendingMessage().find(c.message), std::string::npos) << PendingMessage();
        EXPECT_PYERR(c.error);
        EXPECT_FALSE(compiler->IsLoaded()) << c.file;
        // The checksum must stay empty as well, or the refused file would be on record as the
        // loaded one.
        EXPECT_TRUE(compiler->LoadedChecksum().empty()) << c.file;
    }
}
