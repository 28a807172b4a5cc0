// Generated C++ texts: type mapping, function stubs, module files and the init file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "codegen/cppcompiler.h"
#include "codegen/cpp_names.h"
#include "jit_folder.h"
#include "library/jitlib.h"
#include "py_helpers.h"

// Compares generated C++ with exact expected texts, from single type names and stubs up to the
// files of a module and the library's init file. DescribeAdd supplies the usual function, and a
// compiler either gets its library through SetLib or is taken from the library. BuildCode writes a
// module's sources and appends their paths and the module's init function to the caller's lists;
// BuildLoadModuleCode then turns those exports into the init file, so it has to run after the
// modules. Names are made valid for C++ on the way, while the texts handed to the host keep their
// Python spelling.
static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A description of add(a: int, b: int) -> int with the code "\n\treturn a+b;\n".
static void DescribeAdd(JitFuncInfo& info, JitLib* lib, const char* hash,
                        std::string code = "\n\treturn a+b;\n", std::string name = "add") {
    info.SetLib(lib);
    std::string lang = "cpp", h = hash;
    info.SetLang(lang);
    ClassFuncInfo head;
    head.name = "add";
    head.returnType = "int";
    head.parameters = {{"a", "int"}, {"b", "int"}};
    info.SetFuncHead(head);
    info.SetCode(code);
    // The name set here is the one that reaches the generated code: a test passing "new" gets new_
    // as its function although the head still says "add".
    info.SetName(name);
    // The hash ends up as a string in the AddFunc call of the module's stub file.
    info.SetHash(h);
}

// Both the plain name and the "<class '...'>" spelling of a built-in type are understood. A type
// outside the table passes through unchanged and sets the flag, so "Point" stays "Point" with
// native true.
TEST(Generate, MapDataType) {
    CppCompiler c;
    struct { const char* type; const char* cpp; bool native; } cases[] = {
        {"", "Tavlo::Object", false}, {"None", "Tavlo::Object", false}, {"bool", "bool", false},
        {"<class 'bool'>", "bool", false}, {"int", "int", false}, {"<class 'int'>", "int", false},
        {"float", "double", false}, {"<class 'float'>", "double", false},
        {"str", "std::string", false}, {"<class 'str'>", "std::string", false},
        {"Point", "Point", true}, {"long long", "long long", true}};
    for (auto& k : cases) {
        // Starting from the opposite of the expected value proves that the call writes the flag in
        // both cases, not only when it is true.
        bool native = !k.native;
        EXPECT_EQ(c.MapDataType(k.type, native), k.cpp) << k.type;
        EXPECT_EQ(native, k.native) << k.type;
    }
}

TEST(Generate, LibraryFileName) {
    JitLib lib("/work/proj", "mylib");
    CppCompiler c;
    c.SetLib(&lib);
    std::string empty, given = "/x/y.so";
    // An empty name makes Init derive the path from the library's root and name; a later Init with
    // a file name replaces it.
    c.Init(empty);
    EXPECT_EQ(c.LibFileName(), "/work/proj/_jit_/bin/mylib.so");
    c.Init(given);
    EXPECT_EQ(c.LibFileName(), "/x/y.so");
}

TEST(Generate, FunctionStub) {
    JitLib lib("/g", "g");
    lib.AddModule("m");
    JitFuncInfo info;
    DescribeAdd(info, &lib, "H");
    CppCompiler c;
    c.SetLib(&lib);
    std::string code, stub, externDecl = "untouched";
    // With false the extern declaration goes inside the stub and externDecl is not written; with
    // true it goes to externDecl, without a semicolon, and the stub has none.
    ASSERT_TRUE(c.BuildFuncCode(false, &info, code, stub, externDecl));
    // A line break is added after the body, so a body that already ends in one leaves an empty
    // line before the closing brace. An empty body gives just the two braces on their own lines.
    EXPECT_EQ(code, "int add\n(\n\tint a,\n\tint b\n)\n{\n\treturn a+b;\n\n}\n");
    EXPECT_EQ(stub,
              "NimbalJitPtr add_stub(NimbalJitPtr vars)\n{\n\textern int add( int a, int b);\n"
              "\tTavlo::Object objs(vars,true);\n\treturn Tavlo::Object(add(\n"
              "\t\t(int)objs[0],\n\t\t(int)objs[1]\n\t\t)\n\t);\n}\n");
    EXPECT_EQ(externDecl, "untouched");
    std::string stub2;
    c.BuildFuncCode(true, &info, code, stub2, externDecl);
    EXPECT_EQ(externDecl, "extern int add( int a, int b)");
    EXPECT_EQ(stub2.find("extern"), std::string::npos);

    JitFuncInfo none;  // no parameters, no result annotation
    none.SetLib(&lib);
    std::string name = "f", body = "";
    none.SetName(name);
    none.SetCode(body);
    c.BuildFuncCode(false, &none, code, stub, externDecl);
    EXPECT_EQ(code, "Tavlo::Object f\n(\n)\n{\n}\n");
    EXPECT_NE(stub.find("return Tavlo::Object(f(\n\t\t)\n\t);"), std::string::npos);
}

TEST(Generate, ModuleAndInitFiles) {
    JitFolder folder;
    std::string root = folder.root, jit = folder.jit;
    JitLib lib(root, "mylib");
    lib.AddModule("demo.calc");
    JitFuncInfo info;
    DescribeAdd(info, &lib, "0123456789abcdef0123456789abcdef");
    // The cast is unchecked, so it holds only because the compiler asked for is the cpp one.
    CppCompiler& c = *static_cast<CppCompiler*>(lib.Compiler(cpp));
    std::vector<std::string> srcs, exports;
    ASSERT_TRUE(c.BuildCode(0, jit, srcs, exports));
    ASSERT_TRUE(c.BuildLoadModuleCode(jit, srcs, exports));
    // File names keep the dot of "demo.calc", while the namespace and the init function use
    // demo_calc, since a dot cannot stand in an identifier.
    EXPECT_EQ(srcs, (std::vector<std::string>{jit + "/src/demo.calc.cpp", jit + "/src/demo.calc.stub.cpp",
                                              jit + "/src/mylib.init.cpp"}));
    EXPECT_EQ(exports, std::vector<std::string>{"demo_calc::Init_demo_calc"});
    EXPECT_EQ(c.GetExportModuleName(0), "Init_demo_calc");
    EXPECT_EQ(ReadFile(srcs[0]),
              "#include \"Jit_Object.h\"\n\n\nnamespace demo_calc{\n\n"
              "int add\n(\n\tint a,\n\tint b\n)\n{\n\treturn a+b;\n\n}\n"
              "\n}//namespace demo_calc\n");
    EXPECT_EQ(ReadFile(srcs[1]),
              "#include \"Jit_Object.h\"\n\n\nnamespace demo_calc{\n\n"
              "NimbalJitPtr add_stub(NimbalJitPtr vars)\n{\n\textern int add( int a, int b);\n"
              "\tTavlo::Object objs(vars,true);\n\treturn Tavlo::Object(add(\n"
              "\t\t(int)objs[0],\n\t\t(int)objs[1]\n\t\t)\n\t);\n}\n"
              "void Init_demo_calc(JitHost* pHost,void* context)\n{\n"
              "\tint idx = pHost->AddModule(context, \"demo.calc\");\n"
              "\tpHost->AddFunc(idx,context,\"0123456789abcdef0123456789abcdef\",\"add\", "
              "(void*)add_stub);\n}\n\n}//namespace demo_calc\n");
    // The generated InitJitLib stores the host in g_pHost before it calls the module's init
    // function. This has to be read before the next BuildLoadModuleCode call, which writes the
    // init file of the same library and folder again.
    EXPECT_EQ(ReadFile(srcs[2]),
              "#include \"Jit_Object.h\"\n\nJitHost * g_pHost = nullptr;\n\n"
              "namespace demo_calc {extern void Init_demo_calc(JitHost* pHost,void* context);}\n"
              "extern \"C\"  JIT_EXPORT int InitJitLib(JitHost* pHost,void* context)\n{\n"
              "\tg_pHost = pHost;\n\tdemo_calc::Init_demo_calc(pHost,context);\n\treturn 0;\n}\n");
    // Modules declared in another order give the same init file.
    std::vector<std::string> initOnly;
    ASSERT_TRUE(c.BuildLoadModuleCode(jit, initOnly, {"b::Init_b", "a::Init_a"}));
    std::string init = ReadFile(initOnly[0]);
    // The exports were passed with b first, yet a is called first: the order in the file does not
    // follow the order of the list.
    EXPECT_LT(init.find("a::Init_a(pHost"), init.find("b::Init_b(pHost"));
    // An init file that cannot be written is an OSError, set where the writing failed.
    EXPECT_FALSE(c.BuildLoadModuleCode(root + "/no_such_folder", initOnly, exports));
    EXPECT_PYERR(PyExc_OSError);
    // The failed call added no path, so the list still holds just the file from the successful
    // call.
    EXPECT_EQ(initOnly.size(), 1u);
}

TEST(Generate, ExternalBlocksIncludesAndOtherLanguages) {
    JitFolder folder;
    std::string root = folder.root, jit = folder.jit;
    system(("mkdir -p " + root + "/impl").c_str());
    std::ofstream(root + "/impl/add.cpp") << "int add(int a, int b) { return a + b; }\n";
    JitLib lib(root, "ext");
    lib.AddModule("m");
    JitFuncInfo info;
    DescribeAdd(info, &lib, "H");
    // The description still carries its inline body, but with impl set that body is not written
    // and the user's file is used. The trailing slash does not double in the resulting path.
    info.AddCfg("impl", Tavlo::Object(PyEval("['impl/']")));
    JitFuncInfo other;  // a block of another language is skipped
    other.SetLib(&lib);
    std::string rust = "rust", name = "r";
    other.SetLang(rust);
    other.SetName(name);
    std::string one = "one.h", two = "two.h";
    lib.AddIncludeFile(cpp, one);
    lib.AddIncludeFile(cpp, two);
    CppCompiler& c = *static_cast<CppCompiler*>(lib.Compiler(cpp));
    std::vector<std::string> srcs, exports;
    ASSERT_TRUE(c.BuildCode(0, jit, srcs, exports));
    // Only external blocks: no code file; the user's sources come first.
    EXPECT_EQ(srcs, (std::vector<std::string>{root + "/impl/add.cpp", jit + "/src/m.stub.cpp"}));
    std::string stub = ReadFile(jit + "/src/m.stub.cpp");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The declaration must stand before the namespace: the user's add is a global function, and an
    // extern inside namespace m would declare m::add, which nothing defines.
    EXPECT_EQ(stub.rfind("#include \"Jit_Object.h\"\n\n#include \"one.h\"\n#include \"two.h\"\n"
                         "extern int add( int a, int b);\n\nnamespace m{\n", 0),
              0u);
    EXPECT_EQ(stub.find("r_stub"), std::string::npos);
}

// Characters not allowed in an identifier become underscores and a leading digit gets one in
// front. Keywords get one behind, as do std and objs, the latter being the name of the stub's own
// local variable. An empty name still yields a usable identifier.
TEST(Generate, NamesThatAreNotCppIdentifiers) {
    struct { const char* python; const char* cpp; } cases[] = {
        {"calc", "calc"}, {"demo.calc", "demo_calc"}, {"my-mod", "my_mod"}, {"2fast", "_2fast"},
        {"new", "new_"}, {"case", "case_"}, {"std", "std_"}, {"objs", "objs_"},
        {"float", "float_"}, {"a b+c", "a_b_c"}, {"", "_"}};
    for (auto& k : cases) EXPECT_EQ(CppIdentifier(k.python), k.cpp) << k.python;
    EXPECT_EQ(CppEscaped("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
    // Modules whose names give the same identifier stay apart in one library.
    JitLib lib("/g", "g");
    CppCompiler c;
    c.SetLib(&lib);
    for (const char* name : {"my-mod", "my_mod", "other", "my.mod"}) lib.AddModule(name);
    EXPECT_EQ(c.GetExportModuleName(0), "Init_my_mod");
    // The suffix is the module's index, not a count of clashes: my.mod at index 3 gets _3 although
    // it is the third of its kind, and "other" at index 2 needs none.
    EXPECT_EQ(c.GetExportModuleName(1), "Init_my_mod_1");
    EXPECT_EQ(c.GetExportModuleName(2), "Init_other");
    EXPECT_EQ(c.GetExportModuleName(3), "Init_my_mod_3");
}

// A body from a Python file is compiled under that file's line numbers, its first line being the
// rest of the header line; the closing brace stands on the body's last line (where a missing return
// is reported) and the generated file's own numbers resume after it.
TEST(Generate, BodiesKeepTheirPythonLines) {
    JitFolder folder;
    std::string root = folder.root, jit = folder.jit;
    JitLib lib(root, "lines");
    lib.AddModule("2-b");
    JitFuncInfo info;
    info.SetSourcePlace("/p/2-b.py", 11);
    DescribeAdd(info, &lib, "H", "\n    \n    return a+b;\n    \n", "new");
    CppCompiler& c = *static_cast<CppCompiler*>(lib.Compiler(cpp));
    std::vector<std::string> srcs, exports;
    ASSERT_TRUE(c.BuildCode(0, jit, srcs, exports));
    // "2-b" first becomes 2_b and then _2_b because of the leading digit; the prefix "Init_"
    // joined to it gives the double underscore.
    EXPECT_EQ(exports, std::vector<std::string>{"_2_b::Init__2_b"});
    std::string file = jit + "/src/2-b.cpp";
    EXPECT_EQ(ReadFile(file),
              "#include \"Jit_Object.h\"\n\n\nnamespace _2_b{\n\n"
              "int new_\n(\n\tint a,\n\tint b\n)\n{\n"
              "#line 11 \"/p/2-b.py\"\n\n    \n    return a+b;\n    \n\n"
              "#line 14 \"/p/2-b.py\"\n}\n"
              "#line 21 \"" + file + "\"\n"
              "\n}//namespace _2_b\n");
    std::string stub = ReadFile(jit + "/src/2-b.stub.cpp");
    // The host gets the names "2-b" and "new" as Python knows them; only the C++ symbol changes,
    // new_ plus _stub giving new__stub.
    EXPECT_NE(stub.find("int idx = pHost->AddModule(context, \"2-b\");"), std::string::npos);
    EXPECT_NE(stub.find("pHost->AddFunc(idx,context,\"H\",\"new\", (void*)new__stub);"),
              std::string::npos);
}
