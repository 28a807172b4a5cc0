// The C# and Java generators: reading a function text, the generated texts, the files per module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "codegen/cscompiler.h"
#include "codegen/javacompiler.h"
#include "jit_folder.h"
#include "library/jitlib.h"
#include "py_helpers.h"
#include "utility.h"

// Pins the C# generator step by step: a function text is read into a FuncParseInfo, that info is
// turned into a code text and a stub text, and a library's descriptions are turned into files per
// module. The later tests fill a JitLib with modules, attach descriptions through Describe and
// take the compiler from the library, so text building and file writing are checked together.
// Source and export lists belong to the caller and grow from one BuildCode call to the next.
// Loading a C# or Java library ends in NotImplementedError, while the build steps before it report
// success.
typedef std::vector<std::pair<std::string, std::string>> Params;

static std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parameters are cut at commas, then at the first colon, so "s:std::string" gives "s" and
// "std::string". Spaces and default values stay in the pieces: "b: int = 2" keeps " int = 2" as
// its type, and "x=3" without a colon is all name. The body starts right after the header's
// closing colon, with the triple quotes taken out but their line breaks kept.
TEST(CsTranslate, FunctionTexts) {
    struct Case {
        const char* code;
        Params params;
        const char* ret;
        const char* body;
    } cases[] = {
        {"def add(a:int, b: float) -> int:\n    \"\"\"\n    return a+b;\n    \"\"\"\n",
         {{"a", "int"}, {" b", " float"}}, "int", "\n    \n    return a+b;\n    \n"},
        {"def f():", {}, "", ""},
        {"def f(self, x:int):\n", {{"self", ""}, {" x", "int"}}, "", "\n"},
        {"def f(a, b: int = 2, x=3):", {{"a", ""}, {" b", " int = 2"}, {" x=3", ""}}, "", ""},
        {"\tdef g(s:std::string) -> None:", {{"s", "std::string"}}, "None", ""},
        {"x = 1\ndef h(q:\"int\")->'str':body", {{"q", "\"int\""}}, "'str'", "body"},
    };
    CsCompiler c;
    for (auto& k : cases) {
        // The name passed in matches no def in the table, and reading succeeds all the same.
        std::string name = "ignored", code = k.code;
        // A fresh info per case is needed because TranslateCode appends to the parameters it finds
        // there.
        FuncParseInfo info;
        ASSERT_TRUE(c.TranslateCode(name, code, info)) << k.code;
        EXPECT_EQ(info.parameters, k.params) << k.code;
        EXPECT_EQ(info.retType, k.ret) << k.code;
        EXPECT_EQ(info.body, k.body) << k.code;
    }
}

TEST(CsTranslate, NoHeaderLeavesInfoAndParametersAccumulate) {
    CsCompiler c;
    FuncParseInfo info;
    info.parameters = {{"kept", "int"}};
    info.retType = "int";
    std::string name, code = "return a+b;\n";
    // Without a def header the call returns false and leaves the earlier parameters and return
    // type as they were.
    EXPECT_FALSE(c.TranslateCode(name, code, info));
    EXPECT_EQ(info.parameters, (Params{{"kept", "int"}}));
    EXPECT_EQ(info.retType, "int");
    code = "def f(x:str):";
    ASSERT_TRUE(c.TranslateCode(name, code, info));
    EXPECT_EQ(info.parameters, (Params{{"kept", "int"}, {"x", "str"}}));  // appended, not cleared
    // Unlike the parameters, the return type is overwritten: the "int" from before becomes empty
    // because this header has no arrow.
    EXPECT_EQ(info.retType, "");
}

// The lookup is by exact text. An empty type means a Tavlo::Object, but a type outside the table
// gives an empty string, and one leading space is enough for that: "float" is found, " float" is
// not.
TEST(CsGenerate, MapDataType) {
    CsCompiler c;
    std::pair<const char*, const char*> cases[] = {
        {"", "Tavlo::Object"}, {"int", "int"}, {"float", "float"}, {"str", "std::string"},
        {"None", ""}, {"bool", ""}, {" float", ""}, {"<class 'int'>", ""}};
    for (auto& k : cases) EXPECT_EQ(c.MapDataType(k.first), k.second) << k.first;
}

TEST(CsGenerate, CodeAndStubTexts) {
    CsCompiler c;
    std::string name = "add", code, stub;
    FuncParseInfo info{{{"a", "int"}, {"b", "int"}}, "int", "\n\treturn a+b;\n"};
    ASSERT_TRUE(c.BuildCodeFiles(name, info, code, stub));
    // The body goes between the braces unchanged, so its own first and last line breaks are what
    // put the braces on separate lines.
    EXPECT_EQ(code, "int add\n(\n\tint a,\n\tint b\n)\n{\n\treturn a+b;\n}\n");
    EXPECT_EQ(stub,
              "NimbalJitPtr add_stub(NimbalJitPtr vars)\n{\n\textern int add( int a, int b);\n"
              "\tTavlo::Object objs(vars,true);\n\treturn Tavlo::Object(add(\n"
              "\t\t(int)objs[0],\n\t\t(int)objs[1]\n\t\t)\n\t);\n}\n");

    // The type " float" maps to an empty string, so the parameter line is a tab, no type, the
    // separating space and the name " b" with its own space, which makes two spaces before b. The
    // stub's cast is empty for the same reason.
    info.parameters = {{"a", "int"}, {" b", " float"}};  // as read from "b: float"
    c.BuildCodeFiles(name, info, code, stub);
    EXPECT_NE(code.find("\tint a,\n\t  b\n)"), std::string::npos) << code;
    EXPECT_NE(stub.find("\t\t(int)objs[0],\n\t\t()objs[1]\n"), std::string::npos) << stub;

    std::string f = "f";
    FuncParseInfo none{{}, "", "body"};
    c.BuildCodeFiles(f, none, code, stub);
    // The exact match also shows that BuildCodeFiles replaces the text left in code by the calls
    // above instead of adding to it.
    EXPECT_EQ(code, "Tavlo::Object f\n(\n)\n{body}\n");
    EXPECT_NE(stub.find("\textern Tavlo::Object f();\n"), std::string::npos) << stub;
    EXPECT_NE(stub.find("return Tavlo::Object(f(\n\t\t)\n\t);"), std::string::npos) << stub;
}

// A description in lib's module 0 as the decorator leaves it: parsed head, body without its header.
static void Describe(JitFuncInfo& info, JitLib* lib, int module, const char* lang, const char* name,
                     Params params, const char* ret, const char* body) {
    info.SetLib(lib);
    info.SetModuleIndex(module);
    std::string l = lang, n = name, b = body;
    info.SetLang(l);
    ClassFuncInfo head;
    head.name = name;
    head.returnType = ret;
    // The first of the pair is the parameter's name, the second its declared type.
    for (auto& p : params) head.parameters.push_back(VarInfo{p.first, p.second});
    info.SetFuncHead(head);
    info.SetCode(b);
    info.SetName(n);
}

// Three modules cover three cases: a body written inline, a function whose source is the user's
// own file, and a module with nothing for C#.
TEST(CsGenerate, FilesPerModule) {
    JitFolder folder;
    std::string root = folder.root, jit = folder.jit;
    // The folder must exist first, since an ofstream does not create missing folders.
    system(("mkdir -p " + root + "/impl").c_str());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before BuildCode looks for it.
    std::ofstream(root + "/impl/mul.cpp") << "int mul(int a, int b) { return a * b; }\n";
    JitLib lib(root, "cslib");
    lib.AddModule("inline");
    lib.AddModule("external");
    lib.AddModule("cpponly");
    JitFuncInfo add, mul, plain;
    Describe(add, &lib, 0, "cs", "add", {{"a", "int"}, {"b", "float"}}, "int", "\n\treturn a+b;\n");
    Describe(mul, &lib, 1, "cs", "mul", {{"a", "int"}, {"b", "int"}}, "int", "");
    // The folder is given relative to the library's root; the .cpp file found in it takes the
    // place of a generated code file.
    mul.AddCfg("impl", Tavlo::Object(PyEval("['impl']")));
    Describe(plain, &lib, 2, "cpp", "plain", {}, "", "");
    JitCompiler* c = lib.Compiler(cs);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->LibFileName(), root + "/_jit_/bin/cslib.so");

    std::vector<std::string> srcs, exports;
    // The same lists go through the three calls, so the order checked below is module order. The
    // module without C# functions still returns true and adds nothing.
    for (int i = 0; i < 3; i++) ASSERT_TRUE(c->BuildCode(i, jit, srcs, exports));
    EXPECT_EQ(srcs, (std::vector<std::string>{jit + "/inline.cs", jit + "/inline.stub.cs",
                                              root + "/impl/mul.cpp", jit + "/external.stub.cs"}));
    EXPECT_TRUE(exports.empty());
    EXPECT_EQ(ReadText(jit + "/inline.cs"), "int add\n(\n\tint a,\n\tfloat b\n)\n{\n\treturn a+b;\n}\n");
    EXPECT_EQ(ReadText(jit + "/inline.stub.cs"),
              "NimbalJitPtr add_stub(NimbalJitPtr vars)\n{\n\textern int add( int a, float b);\n"
              "\tTavlo::Object objs(vars,true);\n\treturn Tavlo::Object(add(\n"
              "\t\t(int)objs[0],\n\t\t(float)objs[1]\n\t\t)\n\t);\n}\n");
    EXPECT_NE(ReadText(jit + "/external.stub.cs").find("extern int mul( int a, int b);"),
              std::string::npos);
    EXPECT_FALSE(exists(jit + "/external.cs"));  // external code only: no code file
    EXPECT_FALSE(exists(jit + "/cpponly.stub.cs"));
    EXPECT_TRUE(c->CompileAndLink(jit, srcs, exports));  // nothing reaches the C/C++ tool chain
    EXPECT_FALSE(exists(jit + "/bin"));
    EXPECT_FALSE(exists(jit + "/obj"));
    EXPECT_FALSE(c->LoadLib("", g_pHost));
    EXPECT_PYERR(PyExc_NotImplementedError);
    EXPECT_FALSE(c->IsLoaded());

    std::vector<std::string> none;
    // A folder that cannot be written to fails with OSError, and the file that was not written is
    // not listed as a source.
    EXPECT_FALSE(c->BuildCode(0, root + "/no/such/folder", none, exports));
    EXPECT_PYERR(PyExc_OSError);
    EXPECT_TRUE(none.empty());
}

// Declared types that hold ':' or ',' stay one type each, and the body is written as declared.
TEST(CsGenerate, TypesWithColonsAndCommasStayWhole) {
    JitFolder folder;
    std::string root = folder.root, jit = folder.jit;
    JitLib lib(root, "cstypes");
    lib.AddModule("m");
    JitFuncInfo f;
    Describe(f, &lib, 0, "cs", "f", {{"m", "std::map<int,int>"}, {"n", "int"}}, "std::string",
             "\n\treturn 1;\n");
    std::vector<std::string> srcs, exports;
    ASSERT_TRUE(lib.Compiler(cs)->BuildCode(0, jit, srcs, exports));
    // Neither "std::map<int,int>" nor "std::string" is a key of the type table (only "str" maps to
    // std::string), so both come out empty: the result line starts with a space and m's line is a
    // tab, a space and the name. There are still two parameter lines, which shows that the comma
    // inside the map type did not split it.
    EXPECT_EQ(ReadText(jit + "/m.cs"), " f\n(\n\t m,\n\tint n\n)\n{\n\treturn 1;\n}\n");
    EXPECT_NE(ReadText(jit + "/m.stub.cs").find("\t\t()objs[0],\n\t\t(int)objs[1]\n\t\t)\n"),
              std::string::npos);
}

// Both compilers derive the path from the library's root and name, with .so for C# and .jar for
// Java. Init still returns true and leaves the caller's string alone.
TEST(CsGenerate, CsAndJavaIgnoreTheLibraryFileGiven) {
    JitLib lib("/w/proj", "mylib");
    CsCompiler c;
    JavaCompiler j;
    c.SetLib(&lib);
    j.SetLib(&lib);
    std::string given = "/elsewhere/x.so";
    EXPECT_TRUE(c.Init(given));
    EXPECT_TRUE(j.Init(given));
    EXPECT_EQ(c.LibFileName(), "/w/proj/_jit_/bin/mylib.so");
    EXPECT_EQ(j.LibFileName(), "/w/proj/_jit_/bin/mylib.jar");
    EXPECT_EQ(given, "/elsewhere/x.so");

    std::vector<std::string> srcs{"kept"}, exports;
    // The folder does not exist, yet both Java build steps succeed, and the source list keeps just
    // the entry it came with.
    EXPECT_TRUE(j.BuildCode(0, "/nonexistent", srcs, exports));
    EXPECT_TRUE(j.CompileAndLink("/nonexistent", srcs, exports));
    EXPECT_FALSE(j.LoadLib("", g_pHost));
    EXPECT_PYERR(PyExc_NotImplementedError);
    EXPECT_EQ(srcs, std::vector<std::string>{"kept"});
}
