// CppCompiler class generation: creation, release, serialization, property and method stubs of a
// decorated class, and the two lists its registration hands to the host.
#include "codegen/cppcompiler.h"
#include "classes/jitclassinfo.h"
#include "library/jitlib.h"
#include "utility.h"

// Generates the C++ glue through which Python reaches a decorated class: stubs that create, delete
// and serialize the native object, read and write its properties and call its methods.
// BuildClassCode drives the work and gathers the pieces, while the helpers turn declared types
// into casts on the argument tuple. Beside the stub text it writes a list of names and a list of
// function pointers, whose order has to match what JitClassInfo::SetStubs reads back. Types naming
// another decorated class are looked up in the library, so that instances pass as native objects.
std::string CppCompiler::MapMemberType(std::string type, JitClassInfo*& nativeClass) {
    bool isNative = false;
    std::string mapped = MapDataType(type, isNative);
    // Without a library there is nothing to search, so a native type then comes back as its mapped
    // name with nativeClass null, and callers treat it as a plain type.
    nativeClass = isNative && mJitLib ? mJitLib->FindClassByTypeName(mapped) : nullptr;
    return nativeClass ? nativeClass->NativeClassName() : mapped;
}

// What each argument is converted to: for a decorated class its instance, which passes as the
// native member takes it (pointer, reference or copy); else the mapped type.
static std::vector<std::string> ParameterTypes(CppCompiler& compiler, ClassFuncInfo* head) {
    std::vector<std::string> types;
    for (VarInfo& param : head->parameters) {
        JitClassInfo* nativeClass = nullptr;
        std::string t = compiler.MapMemberType(param.type, nativeClass);
        // The position in this list is the index into the argument tuple, so every parameter needs
        // exactly one entry, in declaration order.
        types.push_back(nativeClass ? "Tavlo::Instance<" + t + ">" : t);
    }
    return types;
}

// "\t\t(T)objs[i]" lines, comma separated, for a parameter list.
static std::string ArgumentText(const std::vector<std::string>& types) {
    // For the types int and float this gives "(int)objs[0]," and "(float)objs[1]", each on its own
    // line. The last one has no comma because the closing parenthesis of the call follows; an
    // empty list gives empty text, which leaves a call without arguments.
    std::string text;
    for (size_t i = 0; i < types.size(); i++)
        text += Format("\t\t(%s)objs[%d]%s\n", types[i].c_str(), (int)i,
                       i + 1 < types.size() ? "," : "");
    return text;
}

// The generated function picks the constructor at run time: an empty argument tuple takes the
// default constructor, anything else the one with the converted parameters. Both branches are
// compiled, so the native class must be default constructible even when its __init__ declares
// parameters.
bool CppCompiler::BuildClassConstructorCode(bool isExternImpl, ClassFuncInfo* pClassFuncInfo,
                                            JitClassInfo* pClassInfo, std::string&,
                                            std::string& stubCode,
                                            std::string& externalDeclstubCode) {
    std::vector<std::string> types = ParameterTypes(*this, pClassFuncInfo);
    const char* c = pClassInfo->Name().c_str();
    std::string n = pClassInfo->NativeClassName();
    stubCode = Format(
        "void* %s_new(NimbalJitPtr self,NimbalJitPtr vars)\n{\n\tTavlo::Object objs(vars,true);\n"
        "\t%s* nativeObj = nullptr;\n\tif(objs.GetCount()==0)\n\t{\n\t\tnativeObj =  new %s();\n"
        "\t}\n\telse\n\t{\n\t\tnativeObj =  new %s(\n%s\t);\n\t}\n\treturn nativeObj;\n}\n",
        c, n.c_str(), n.c_str(), n.c_str(), ArgumentText(types).c_str());
    if (isExternImpl) externalDeclstubCode.clear();
    return true;
}

// Writes one method stub, which fetches the native object from self, casts the tuple's items to
// the parameter types and calls the member of the same name. The stub's name joins class and
// method, and BuildClassCode repeats that pattern in the pointer list, so the two must change
// together.
bool CppCompiler::BuildClassFuncCode(unsigned int funcId, bool isExternImpl,
                                     ClassFuncInfo* pClassFuncInfo, JitClassInfo* pClassInfo,
                                     std::string&, std::string& stubCode,
                                     std::string& externalDeclstubCode) {
    std::string argText = ArgumentText(ParameterTypes(*this, pClassFuncInfo));
    const std::string& ret = pClassFuncInfo->returnType;
    const char* c = pClassInfo->Name().c_str();
    const char* m = pClassFuncInfo->name.c_str();
    std::string n = pClassInfo->NativeClassName();
    // The high part marks a method and the low part is its index: the third method gets 0x3000002.
    // Getters start at 0x1000000 and setters at 0x2000000, so codes of different kinds stay apart
    // while indexes are below 0x1000000.
    unsigned int code = 0x3000000 + funcId;
    // An empty return type is treated like None: the member is called as a statement, so a value
    // it does return is dropped and Python receives None.
    if (ret.empty() || ret == "None") {
        stubCode = Format(
            "NimbalJitPtr %s_%s_stub(NimbalJitPtr self,NimbalJitPtr vars)\n{\n"
            "\tTavlo::Native<%s> N(self,0x%x);\n\tTavlo::Object objs(vars,true);\n"
            "\tN.Get()->%s(\n%s\t);\n\treturn Tavlo::None();\n}\n",
            c, m, n.c_str(), code, m, argText.c_str());
    } else {
        // Also a result of a decorated class: Tavlo::Object's overloads follow what the member
        // returns, a value, a std::unique_ptr, a pointer or a reference.
        stubCode = Format(
            "NimbalJitPtr %s_%s_stub(NimbalJitPtr self,NimbalJitPtr vars)\n{\n"
            "\tTavlo::Native<%s> N(self,0x%x);\n\tTavlo::Object objs(vars,true);\n"
            "\tTavlo::Object retObj(N.Get()->%s(\n%s\t\t)\n\t);\n\treturn retObj;\n}\n",
            c, m, n.c_str(), code, m, argText.c_str());
    }
    if (isExternImpl) externalDeclstubCode.clear();  // the native class declares its own members
    return true;
}

// The getter and setter of property p: the bound field, or get<name>() and set<name>(value). A
// property typed with a decorated class holds a pointer to its native object: reading gives back
// the instance that wraps it.
static std::string PropertyStubs(CppCompiler& compiler, const char* c, const std::string& n,
                                 VarInfo& prop, unsigned int p) {
    const char* name = prop.name.c_str();
    bool bound = !prop.bindto.empty();
    // The property name is pasted in unchanged, so an unbound property width needs native members
    // getwidth() and setwidth(value), with no change of case.
    std::string read = bound ? prop.bindto : "get" + prop.name + "()";
    JitClassInfo* propClass = nullptr;
    std::string t = compiler.MapMemberType(prop.type, propClass);
    std::string value = propClass ? Format("Tavlo::Extract<%s,false>(self,\"%s\",N.Get()->%s)",
                                           t.c_str(), t.c_str(), read.c_str())
                                  : "Tavlo::Object(N.Get()->" + read + ")";
    std::string getter = Format("static NimbalJitPtr %s_get_%s(NimbalJitPtr self,void* closure)\n{\n"
                                "\tTavlo::Native<%s> N(self,0x%x);\n\treturn %s;\n}\n",
                                c, name, n.c_str(), 0x1000000 + p, value.c_str());
    // A float property gives "(float)Tavlo::Object(value,true)", while one typed with a decorated
    // class Node gives "(Node*)..." because the field holds a pointer. An empty mapped type leaves
    // the cast out, and the conversion is then left to the assignment or the setter's parameter.
    std::string converted =
        (t.empty() ? "" : "(" + t + (propClass ? "*)" : ")")) + "Tavlo::Object(value,true)";
    std::string write = bound ? "N.Get()->" + prop.bindto + " = " + converted
                              : "N.Get()->set" + prop.name + "(" + converted + ")";
    std::string setter = Format("static int %s_set_%s(NimbalJitPtr self,NimbalJitPtr value)\n{\n"
                                "\tTavlo::Native<%s> N(self,0x%x);\n\t%s;\n\treturn 0;\n}\n",
                                c, name, n.c_str(), 0x2000000 + p, write.c_str());
    return getter + setter;
}

// Appends the stubs of one class to stubCode but overwrites both lists, so the caller has to use
// the lists before generating the next class.
bool CppCompiler::BuildClassCode(bool isExternImpl, std::string& className,
                                 JitClassInfo* pClassInfo, std::string& code, std::string& stubCode,
                                 std::string& externalDeclstubCode,
                                 std::string& prop_method_name_list,
                                 std::string& class_stub_func_list) {
    const char* c = className.c_str();
    std::string n = pClassInfo->NativeClassName();
    stubCode += Format("/*****BEGIN******%s*****************/\n", c);
    // The pointer arrives as void*, so the cast back to the native class is what makes delete run
    // the right destructor.
    std::string dealloc = Format(
        "static void %s_dealloc(void* classInstance)\n{\n\tdelete (%s*)classInstance;\n}\n", c,
        n.c_str());
    bool serial = pClassInfo->support_serialization();
    // A class without serialization still fills the third place, with nullptr. SetStubs finds the
    // getter of property i at 3 + 2 * i, so leaving the place out would shift every later pointer
    // by one.
    class_stub_func_list =
        serial ? Format("\t(void*)%s_new,(void*)%s_dealloc,(void*)%s_serialize_stub\n", c, c, c)
               : Format("\t(void*)%s_new,(void*)%s_dealloc,nullptr\n", c, c);
    // These three names carry no leading comma, whereas each member added later brings its own, so
    // the list is well formed with no members at all.
    prop_method_name_list = "\"new\",\"dealloc\",\"serialize\"\n";
    std::vector<VarInfo>& props = pClassInfo->Props();
    std::string accessors;
    if (!props.empty()) prop_method_name_list += "\t\t/*props*/";
    for (size_t p = 0; p < props.size(); p++) {
        accessors += PropertyStubs(*this, c, n, props[p], (unsigned int)p);
        const char* name = props[p].name.c_str();
        // A property adds two pointers but one name. With two properties and one method there are
        // 3 + 4 + 1 = 8 pointers and 3 + 2 + 1 = 6 names, the sizes SetStubs checks for.
        class_stub_func_list += Format("\t\t\t,(void*)%s_get_%s,(void*)%s_set_%s\n", c, name, c, name);
        prop_method_name_list += ",\"" + props[p].name + "\"";
        // Only the layout of the generated text depends on this: lines break after the properties
        // 0, 3, 6 and so on.
        if (p % 3 == 0) prop_method_name_list += "\n\t\t";
    }
    if (!props.empty()) prop_method_name_list += "\n";
    std::string creation, ignored;
    // A class without its own __init__ gets a stub that ignores the arguments and uses the native
    // default constructor.
    if (pClassInfo->HaveInitFunc())
        BuildClassConstructorCode(isExternImpl, &pClassInfo->InitFuncInfo(), pClassInfo, ignored,
                                  creation, externalDeclstubCode);
    else
        creation = Format("static void* %s_new(NimbalJitPtr self,NimbalJitPtr vars)\n{\n"
                          "\treturn new %s();\n}\n", c, n.c_str());
    std::string serialize;
    if (serial)
        serialize = Format("static void %s_serialize_stub(NimbalJitPtr self,unsigned long long "
                           "streamId,bool InputOrOutput)\n{\n\tTavlo::Native<%s> N(self);\n"
                           "\tN.Get()->serialize(streamId,InputOrOutput);\n}\n", c, n.c_str());
    std::vector<ClassFuncInfo>& funcs = pClassInfo->Funcs();
    std::string methods;
    if (!funcs.empty()) prop_method_name_list += "\t\t/*methods*/";
    for (size_t m = 0; m < funcs.size(); m++) {
        std::string stub, decl;
        // The loop index becomes the method's code as well as its place in both lists, so all of
        // them follow the order of Funcs().
        BuildClassFuncCode((unsigned int)m, isExternImpl, &funcs[m], pClassInfo, ignored, stub, decl);
        methods += stub;
        class_stub_func_list += Format("\t\t\t,(void*)%s_%s_stub\n", c, funcs[m].name.c_str());
        prop_method_name_list += ",\"" + funcs[m].name + "\"";
    }
    if (isExternImpl) externalDeclstubCode.clear();
    code.clear();
    // The accessors and methods are complete definitions, and the pointer list refers to them by
    // name, so their order in this text is free.
    stubCode += creation + dealloc + serialize + accessors + methods +
                Format("/*****END********%s*****************/\n\n", c);
    return true;
}
