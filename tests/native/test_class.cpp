// Class descriptions read from Python classes, the generated class texts, registration of class
// stubs, and the host's object slots over class proxies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host/VemoJitHost.h"
#include "codegen/cppcompiler.h"
#include "classes/jitclassproxy.h"
#include "library/jitlib.h"
#include "manager/jitmgr.h"
#include "class_fixture.h"
#include "failing_new.h"
#include "py_helpers.h"

// The temporary stream lives until the end of the statement, long enough to be copied whole. A
// file that can't be opened gives an empty string, so the caller's search for text fails instead.
static std::string ReadText(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// Covers both ways to write a property: x has a quoted type and a string of settings, count a real
// Python type and a plain value. __init__ and norm add the constructor and one ordinary method.
static const char* kPoint =
    "class Point:\n"
    "    x: \"double\" = \"__bind__: m_x; __default__: 0\"\n"
    "    count: int = 3\n"
    "    def __init__(self, x: \"double\"):\n"
    "        pass\n"
    "    def norm(self) -> \"double\":\n"
    "        pass\n";

TEST(ClassInfo, PointWorkedExample) {
    PyObject* cls = ClassFromSource("vemo_point_example", kPoint, "Point");
    ASSERT_NE(cls, nullptr);
    JitClassInfo info;
    std::string name = "Point", fingerprints;
    ASSERT_TRUE(info.BuildClassInfo(cls, name, fingerprints));
    EXPECT_NO_PYERR();
    ASSERT_EQ(info.Props().size(), 2u);
    // The class value "__bind__: m_x; __default__: 0" is split: m_x goes to bindto and 0 to
    // defaultValue.
    VarInfo& x = info.Props()[0];
    EXPECT_EQ(std::vector<std::string>({x.name, x.type, x.defaultValue, x.bindto}),
              std::vector<std::string>({"x", "double", "0", "m_x"}));
    // An unquoted annotation is a type object and is recorded as its str, "<class 'int'>", while
    // the quoted "double" stays as written. The value 3 becomes the default, and with no binding
    // bindto is empty.
    VarInfo& count = info.Props()[1];
    EXPECT_EQ(std::vector<std::string>({count.name, count.type, count.defaultValue, count.bindto}),
              std::vector<std::string>({"count", "<class 'int'>", "3", ""}));
    // The constructor is kept apart from the methods, so norm is the only entry. Its self is not
    // listed as a parameter, which leaves the list empty.
    ASSERT_EQ(info.Funcs().size(), 1u);
    EXPECT_EQ(info.Funcs()[0].name, "norm");
    EXPECT_EQ(info.Funcs()[0].returnType, "double");
    EXPECT_TRUE(info.Funcs()[0].parameters.empty());
    EXPECT_TRUE(info.HaveInitFunc());
    EXPECT_EQ(info.InitFuncInfo().name, "__init__");
    ASSERT_EQ(info.InitFuncInfo().parameters.size(), 1u);
    EXPECT_EQ(info.InitFuncInfo().parameters[0].type, "double");
    // The property types come first, then the members in name order: __init__, count, norm, x.
    // Functions give their source followed by a blank line, properties their raw value. An edit to
    // a method body or a default therefore changes this text.
    EXPECT_EQ(fingerprints,
              "x->double\ncount-><class 'int'>\n"
              "    def __init__(self, x: \"double\"):\n        pass\n\n"
              "3\n"
              "    def norm(self) -> \"double\":\n        pass\n\n"
              "__bind__: m_x; __default__: 0\n");
    Py_DECREF(cls);
}

// Sorts out what counts as a member. A value without an annotation (plain, and __x, which Python
// stores as _E__x) is no property. The dunder method and the classmethod are left out, while an
// inherited method and a staticmethod are kept.
TEST(ClassInfo, MembersThatAreNotPropertiesOrMethods) {
    PyObject* cls = ClassFromSource("vemo_class_edges",
                                    "class Base:\n"
                                    "    def inherited(self) -> int:\n        pass\n"
                                    "class E(Base):\n"
                                    "    plain = 5\n"
                                    "    y: int = \"abc\"\n"
                                    "    z: int = \"__default__: 7\"\n"
                                    "    __x = 1\n"
                                    "    def __helper__(self):\n        pass\n"
                                    "    @classmethod\n    def make(cls):\n        pass\n"
                                    "    @staticmethod\n    def tool(a: int) -> int:\n        pass\n",
                                    "E");
    ASSERT_NE(cls, nullptr);
    JitClassInfo info;
    std::string name = "E", fingerprints;
    ASSERT_TRUE(info.BuildClassInfo(cls, name, fingerprints));
    EXPECT_NO_PYERR();  // no own __init__: the native default constructor, and no error left set
    EXPECT_FALSE(info.HaveInitFunc());
    ASSERT_EQ(info.Props().size(), 2u);
    EXPECT_EQ(info.Props()[0].defaultValue, "abc");
    // Without a __bind__ part the string is not split, so the marker stays in the default, unlike
    // x in the Point example.
    EXPECT_EQ(info.Props()[1].defaultValue, "__default__: 7");
    std::vector<std::string> methods;
    for (auto& f : info.Funcs()) methods.push_back(f.name);
    EXPECT_EQ(methods, (std::vector<std::string>{"inherited", "tool"}));
    // plain is not a property, so its value must not reach the fingerprints; otherwise editing an
    // unrelated constant would make the class look changed.
    EXPECT_EQ(fingerprints.find("5\n"), std::string::npos);
    EXPECT_EQ(fingerprints.find("__helper__"), std::string::npos);
    Py_DECREF(cls);
}

// The whole stub text expected for Circle. Circle_new picks the default constructor when the tuple
// of arguments is empty. The second argument of Native tells the stubs apart: 0x1000000 in the
// getter, 0x2000000 in the setter and 0x3000000 in the first method; a second method gets
// 0x3000001, as ShapesOfClasses expects.
static const char* kCircleStub =
    "/*****BEGIN******Circle*****************/\n"
    "void* Circle_new(NimbalJitPtr self,NimbalJitPtr vars)\n{\n"
    "\tTavlo::Object objs(vars,true);\n\tCircle* nativeObj = nullptr;\n\tif(objs.GetCount()==0)\n"
    "\t{\n\t\tnativeObj =  new Circle();\n\t}\n\telse\n\t{\n\t\tnativeObj =  new Circle(\n"
    "\t\t(double)objs[0]\n\t);\n\t}\n\treturn nativeObj;\n}\n"
    "static void Circle_dealloc(void* classInstance)\n{\n\tdelete (Circle*)classInstance;\n}\n"
    "static NimbalJitPtr Circle_get_radius(NimbalJitPtr self,void* closure)\n{\n"
    "\tTavlo::Native<Circle> N(self,0x1000000);\n\treturn Tavlo::Object(N.Get()->getradius());\n}\n"
    "static int Circle_set_radius(NimbalJitPtr self,NimbalJitPtr value)\n{\n"
    "\tTavlo::Native<Circle> N(self,0x2000000);\n"
    "\tN.Get()->setradius((double)Tavlo::Object(value,true));\n\treturn 0;\n}\n"
    "NimbalJitPtr Circle_area_stub(NimbalJitPtr self,NimbalJitPtr vars)\n{\n"
    "\tTavlo::Native<Circle> N(self,0x3000000);\n\tTavlo::Object objs(vars,true);\n"
    "\tTavlo::Object retObj(N.Get()->area(\n\t\t)\n\t);\n\treturn retObj;\n}\n"
    "/*****END********Circle*****************/\n\n";

// The two lists differ in length: a property has one name but two pointers, getter and setter.
// Here that is 3 + 1 + 1 = 5 names and 3 + 2 + 1 = 6 pointers. The counts 1,1 passed to AddClass
// are what lets the receiver pair them up. The class has no serialization, so its third pointer is
// nullptr.
static const char* kCircleRegistration =
    "\tstd::vector<std::string> prop_list{\"new\",\"dealloc\",\"serialize\"\n"
    "\t\t/*props*/,\"radius\"\n"
    "\t\t\n"
    "\t\t/*methods*/,\"area\"};\n"
    "\tstd::vector<void*> method_list{\n"
    "\t\t\t(void*)Circle_new,(void*)Circle_dealloc,nullptr\n"
    "\t\t\t,(void*)Circle_get_radius,(void*)Circle_set_radius\n"
    "\t\t\t,(void*)Circle_area_stub\n"
    "\t\t};\n"
    "\tpHost->AddClass(idx,context,\n"
    "\t\t\t\"H\",\"Circle\",1,1,\n"
    "\t\t\tprop_list,method_list);\n";

TEST(ClassGenerate, CircleWorkedExample) {
    PyObject* cls = ClassFromSource("vemo_circle_example",
                                    "class Circle:\n    radius: float\n"
                                    "    def __init__(self, r: float):\n        pass\n"
                                    "    def area(self) -> float:\n        pass\n",
                                    "Circle");
    ASSERT_NE(cls, nullptr);
    char tmpl[] = "/tmp/vemo_circleXXXXXX";
    std::string root = mkdtemp(tmpl), jit = root + "/_jit_";
    // BuildCode is given the _jit_ folder, and the stub file is read back from its src folder, so
    // both must exist before the build.
    system(("mkdir -p " + jit + "/src").c_str());
    JitLib lib(root, "circle");
    lib.AddModule("shapes");
    JitClassInfo info;
    // The hash "H" given here is the one that must appear in the generated AddClass call, which
    // ties the built stubs to this source.
    Describe(info, lib, cls, "Circle", "H");
    CppCompiler& c = *static_cast<CppCompiler*>(lib.Compiler(cpp));
    std::string name = "Circle", code, stub, externDecl, names, stubs;
    ASSERT_TRUE(c.BuildClassCode(false, name, &info, code, stub, externDecl, names, stubs));
    EXPECT_EQ(stub, kCircleStub);
    EXPECT_EQ(code, "");
    std::vector<std::string> srcs, exports;
    // The first check looked at the text of one class; this one builds module 0 as a whole, so the
    // same text must also reach the file on disk, together with its registration.
    ASSERT_TRUE(c.BuildCode(0, jit, srcs, exports));
    std::string stubFile = ReadText(jit + "/src/shapes.stub.cpp");
    EXPECT_NE(stubFile.find(kCircleStub), std::string::npos);
    // The registration is expected inside braces of its own, which lets several classes in one
    // function each declare a prop_list and a method_list.
    EXPECT_NE(stubFile.find(std::string("\t{\n") + kCircleRegistration + "\t}\n"), std::string::npos)
        << stubFile;
    system(("rm -rf " + root).c_str());
    Py_DECREF(cls);
}

// What the generated texts of a class hold, or do not hold, for one shape of class.
struct ClassTextCase {
    // The texts in present and absent are plain substrings, looked up in the stub, names and stubs
    // texts joined together. what only labels a failure.
    const char* what;
    const char* source;
    const char* nativeName;
    bool serialization;
    std::vector<const char*> present, absent;
};

TEST(ClassGenerate, ShapesOfClasses) {
    // Each case isolates one choice of the generator. With four properties, line breaks follow
    // positions 0 and 3. A bound property uses the field directly, an unbound one getb and setb. A
    // native name replaces K inside casts and templates. A method returning None calls without a
    // retObj and returns Tavlo::None().
    std::vector<ClassTextCase> cases = {
        {"bare", "class K:\n    pass\n", "", false,
         {"static void* K_new(NimbalJitPtr self,NimbalJitPtr vars)\n{\n\treturn new K();\n}\n",
          "\t(void*)K_new,(void*)K_dealloc,nullptr\n"},
         {"/*props*/", "/*methods*/", "_get_", "_stub"}},
        {"four properties break after the first and the fourth",
         "class K:\n    a: int\n    b: int\n    c: int\n    d: int\n", "", false,
         {"\"new\",\"dealloc\",\"serialize\"\n\t\t/*props*/,\"a\"\n\t\t,\"b\",\"c\",\"d\"\n\t\t\n"},
         {"/*methods*/"}},
        {"bound field and accessors", "class K:\n    a: int = '__bind__: m_a'\n    b: str\n", "",
         false,
         {"return Tavlo::Object(N.Get()->m_a);", "N.Get()->m_a = (int)Tavlo::Object(value,true);",
          "return Tavlo::Object(N.Get()->getb());",
          "N.Get()->setb((std::string)Tavlo::Object(value,true));"},
         {}},
        {"own class as parameter and result, with a native name",
         "class K:\n    def link(self, o: \"K\", n: \"long long\") -> \"K\":\n        pass\n", "NativeK",
         false,
         {"\t\t(Tavlo::Instance<NativeK>)objs[0],\n\t\t(long long)objs[1]\n",
          "\tTavlo::Object retObj(N.Get()->link(\n",
          "delete (NativeK*)classInstance;", "Tavlo::Native<NativeK> N(self,0x3000000);"},
         {"pNativeObj", "Extract"}},
        {"a property typed with the class holds a pointer",
         "class K:\n    other: \"K\" = \"__bind__: m_other\"\n    peer: \"K\"\n", "", false,
         {"\treturn Tavlo::Extract<K,false>(self,\"K\",N.Get()->m_other);",
          "\tN.Get()->m_other = (K*)Tavlo::Object(value,true);",
          "\treturn Tavlo::Extract<K,false>(self,\"K\",N.Get()->getpeer());",
          "\tN.Get()->setpeer((K*)Tavlo::Object(value,true));"},
         {"Tavlo::Object(N.Get()"}},
        {"plain results and no result",
         "class K:\n    def f(self, x: \"double\") -> \"double\":\n        pass\n"
         "    def g(self) -> None:\n        pass\n",
         "", false,
         {"\tTavlo::Object retObj(N.Get()->f(\n\t\t(double)objs[0]\n\t\t)\n\t);\n",
          "\tN.Get()->g(\n\t);\n\treturn Tavlo::None();\n", "0x3000001"},
         {"Extract", "double*"}},
        {"serialization", "class K:\n    pass\n", "", true,
         {"\t(void*)K_new,(void*)K_dealloc,(void*)K_serialize_stub\n",
          "static void K_serialize_stub(NimbalJitPtr self,unsigned long long streamId,bool "
          "InputOrOutput)\n{\n\tTavlo::Native<K> N(self);\n"
          "\tN.Get()->serialize(streamId,InputOrOutput);\n}\n"},
         {"nullptr"}},
    };
    JitLib lib("/classes", "classes");
    lib.AddModule("m");
    int n = 0;
    for (auto& k : cases) {
        // The number gives each source its own module name. Python caches imported modules by
        // name, so a repeated name would return the class of the previous case.
        PyObject* cls = ClassFromSource("vemo_class_shape" + std::to_string(n++), k.source, "K");
        ASSERT_NE(cls, nullptr) << k.what;
        JitClassInfo info;
        Describe(info, lib, cls, "K", "H", k.nativeName, k.serialization);
        CppCompiler& c = *static_cast<CppCompiler*>(lib.Compiler(cpp));
        std::string name = "K", code, stub, externDecl, names, stubs;
        c.BuildClassCode(false, name, &info, code, stub, externDecl, names, stubs);
        std::string all = stub + names + stubs;
        for (const char* text : k.present)
            EXPECT_NE(all.find(text), std::string::npos) << k.what << ": " << text << "\n" << all;
        for (const char* text : k.absent)
            EXPECT_EQ(all.find(text), std::string::npos) << k.what << ": " << text;
        std::string empty;
        // lib serves all the cases, while info lives for one round. Replacing the entry for K with
        // null keeps lib from holding a pointer to a destroyed description in the next round.
        lib.AddBlock(0, name, nullptr, JitBlockType::Class);  // info goes out of scope
        Py_DECREF(cls);
    }
}

static int s_made = 0, s_freed = 0;
// The count goes up before the allocation, so it counts attempts, including one where operator new
// throws under FailingAllocations. The 7 is what the getter is later expected to read.
static void* FakeNew(NimbalJitPtr, NimbalJitPtr) {
    s_made++;
    return new int(7);
}
static void FakeDealloc(void* p) {
    s_freed++;
    delete (int*)p;
}
// Gets from the proxy to the int that FakeNew made through the host, the way a generated getter
// depends on its host.
static NimbalJitPtr FakeGet(NimbalJitPtr self, void*) {
    return g_pHost->from_int(*(int*)g_pHost->GetClassProxyNative(self));
}

TEST(ClassRegistration, StubsOnlyFromTheCurrentSource) {
    JitLib lib("/reg", "reg");
    lib.AddModule("m");
    std::vector<std::string> names{"new", "dealloc", "serialize", "v", "run"};
    int a, b, c, d, e;
    // The addresses of the locals serve only as distinct pointers to compare; none is called. In
    // order they are new, dealloc, no serialize, getter and setter of v, and the method run.
    std::vector<void*> stubs{&a, &b, nullptr, &c, &d, &e};
    // registered before any decorator: the library makes the description, named from the lists
    lib.AddClassPtr(0, "Early", "h1", 1, 1, names, stubs);
    JitClassInfo* early = dynamic_cast<JitClassInfo*>(lib.QueryFuncOrClassInfo(0, "Early"));
    ASSERT_NE(early, nullptr);
    EXPECT_FALSE(early->CheckNeedBuild());
    EXPECT_EQ(early->NewStub(), &a);
    ASSERT_EQ(early->Props().size(), 1u);
    EXPECT_EQ(early->Props()[0].getter, &c);
    EXPECT_EQ(early->Props()[0].setter, &d);
    EXPECT_EQ(early->Funcs()[0].stubfunc, &e);
    std::string again = "h1", other = "h2";
    early->SetHash(again);  // the same source keeps its stubs
    EXPECT_FALSE(early->CheckNeedBuild());
    // Stubs belong to the hash they were registered with. Moving from h1 to h2 clears the pointers
    // but keeps the list of members, so the class needs a build without having to be described
    // again.
    early->SetHash(other);  // an edited class drops them, not its members
    EXPECT_TRUE(early->CheckNeedBuild());
    EXPECT_EQ(early->Props().size(), 1u);
    EXPECT_EQ(early->Props()[0].getter, nullptr);

    // a described class is given no stubs by a library built from other source
    lib.AddClassPtr(0, "Early", "h1", 1, 1, names, stubs);
    EXPECT_TRUE(early->CheckNeedBuild());
    lib.AddClassPtr(0, "Early", "h2", 1, 1, names, stubs);
    EXPECT_FALSE(early->CheckNeedBuild());
    // short lists give nothing
    std::vector<void*> shortStubs{&a, &b, nullptr};
    JitClassInfo fresh;
    // One property and one method need six pointers, and only three are given. Nothing is taken,
    // not even the constructor that is present.
    fresh.SetStubs(1, 1, names, shortStubs);
    EXPECT_TRUE(fresh.CheckNeedBuild());

    lib.UnloadLibs();  // the library's code goes away: so do the stubs
    EXPECT_TRUE(early->CheckNeedBuild());
}

// Runs a class through its life with hand-written stubs: a failed build, registration, lookup by
// name, creation through the host, use, and release. The steps depend on each other, as the
// counters and the instance count carry over from one to the next.
TEST(ClassProxy, NativeCodeCreatesAndFindsProxies) {
    PyObject* cls = ClassFromSource("vemo_fake_proxy",
                                    "class Fake:\n    v: int\n    def run(self):\n        pass\n",
                                    "Fake");
    ASSERT_NE(cls, nullptr);
    int index = -1;
    JitLib* lib = JITManager::I().GetOrCreateLib(true, "/t10/fakelib/mod.py", "", &index);
    JitClassType* factory = NewJitClassFactoryType();
    ASSERT_NE(factory, nullptr);
    JitClassInfo* info = new JitClassInfo(lib, index);  // belongs to the library from here on
    Describe(*info, *lib, cls, "Fake", "hf");
    // The type and the description must refer to each other before BuildJitClass, which gets both.
    info->SetJitClassType(factory);
    factory->classInfo = info;
    ASSERT_EQ(BuildJitClass(factory, info, cls), 0);
    PyObject* type = (PyObject*)factory->JitClassProxyType;
    // Without stubs the first instance builds the library: what that throws (no memory here)
    // becomes an error instead of unwinding through the interpreter.
    PyObject* failed;
    {
        // The inner block ends the failure right after the call. The checks that follow allocate
        // memory themselves and would throw if the guard were still alive.
        FailingAllocations failing;
        failed = PyObject_CallNoArgs(type);
    }
    EXPECT_EQ(failed, nullptr);
    EXPECT_PYERR(PyExc_MemoryError);
    std::vector<std::string> names{"new", "dealloc", "serialize", "v", "run"};
    // v gets a getter but no setter, and run gets no stub at all. The RuntimeError checks further
    // down rest on these two gaps.
    std::vector<void*> stubs{(void*)FakeNew, (void*)FakeDealloc, nullptr, (void*)FakeGet, nullptr,
                             nullptr};
    // The hash must be the "hf" given to Describe; under another hash the stubs would be refused
    // and the next creation would try to build the library again.
    lib->AddClassPtr(index, "Fake", "hf", 1, 1, names, stubs);

    // The path /t10/fakelib/mod.py gives the namespace fakelib.mod, and the class name follows it.
    // The loop below checks that a missing class part, an extra part, an unknown class and another
    // library all find nothing.
    EXPECT_EQ(JITManager::I().FindClassFromNameSpace("fakelib.mod.Fake"), info);
    EXPECT_EQ(info->GetFullNameSpace(), "fakelib.mod");
    for (const char* absent : {"fakelib.mod", "fakelib.mod.Fake.x", "fakelib.mod.Nope", "x.mod.Fake"})
        EXPECT_EQ(JITManager::I().FindClassFromNameSpace(absent), nullptr) << absent;

    VemoJitHost& host = VemoJitHost::I();
    PyObject* args = PyTuple_New(0);
    // A class that is not there, or a request that names none: a failure with its error set.
    EXPECT_EQ(host.CreateJitObject(lib, "mod", "Nope", args), nullptr);
    // PendingMessage leaves the error pending, so the next line can still check its type and clear
    // it.
    EXPECT_EQ(PendingMessage(),
              "vemo: module 'mod' of library 'fakelib' has no class Nope bound by vemo.object");
    EXPECT_PYERR(PyExc_LookupError);
    EXPECT_EQ(host.CreateJitObject(lib, "nomod", "Fake", args), nullptr);
    EXPECT_PYERR(PyExc_LookupError);
    EXPECT_EQ(host.CreateJitObject(lib, "mod", nullptr, args), nullptr);
    EXPECT_PYERR(PyExc_ValueError);
    // None of the three refused requests got as far as the native constructor.
    EXPECT_EQ(s_made, 0);
    PyObject* proxy = (PyObject*)host.CreateJitObject(lib, "mod", "Fake", args);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(s_made, 1);
    void* native = host.GetClassProxyNative(proxy);
    EXPECT_EQ(*(int*)native, 7);
    // The native address is known, so the existing proxy comes back instead of a second one for
    // the same instance. It comes with a reference of its own, which the caller must release.
    PyObject* found = (PyObject*)host.QueryOrCreate(proxy, "Fake", native);
    EXPECT_EQ(found, proxy);
    Py_XDECREF(found);
    // The address alone is not enough: under another class name the same instance is not found.
    EXPECT_EQ(host.QueryOrCreate(proxy, "Other", native), nullptr);
    PyObject* value = PyObject_GetAttrString(proxy, "v");
    EXPECT_EQ(value ? PyLong_AsLong(value) : -1, 7);
    Py_XDECREF(value);
    PyObject* run = PyObject_CallMethod(proxy, "run", nullptr);  // a member without a stub
    EXPECT_EQ(run, nullptr);
    EXPECT_PYERR(PyExc_RuntimeError);
    EXPECT_EQ(PyObject_SetAttrString(proxy, "v", Py_None), -1);
    EXPECT_PYERR(PyExc_RuntimeError);

    // None stands for a null native pointer and is no error, while an object that is not a proxy,
    // here a tuple, gives null with a TypeError. Callers must look at the pending error to tell
    // the two apart.
    EXPECT_EQ(host.GetClassProxyNative(Py_None), nullptr);
    EXPECT_NO_PYERR();
    EXPECT_EQ(host.GetClassProxyNative(args), nullptr);
    EXPECT_PYERR(PyExc_TypeError);

    // One reference is left after the lookup, the attribute read and the two failed uses, so none
    // of them leaked. The release below is then the last one and must run FakeDealloc.
    EXPECT_EQ(Py_REFCNT(proxy), 1);
    Py_DECREF(proxy);
    EXPECT_EQ(s_freed, 1);
    EXPECT_EQ(info->InstanceCount(), 0u);
    // A native constructor that runs out of memory: MemoryError, and no instance.
    {
        // This time the stubs are there, so the creation no longer depends on a build. The failure
        // must still come out as a Python error and leave no entry in the table of instances.
        FailingAllocations failing;
        failed = PyObject_CallNoArgs(type);
    }
    EXPECT_EQ(failed, nullptr);
    EXPECT_PYERR(PyExc_MemoryError);
    EXPECT_EQ(info->InstanceCount(), 0u);
    // The instance went away with its proxy, so its old address has no proxy to return, and none
    // is made for it.
    EXPECT_EQ(host.QueryOrCreate(nullptr, "Fake", native), nullptr);
    Py_DECREF(args);
    Py_DECREF(cls);
}
