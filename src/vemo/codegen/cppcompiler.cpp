// CppCompiler code generation: function stubs, a module's code and stub files, the init file.
#include "codegen/cppcompiler.h"

#include <algorithm>

#include "codegen/cpp_names.h"
#include "file_io.h"
#include "classes/jitclassinfo.h"
#include "library/jitlib.h"
#include "utility.h"

bool CppCompiler::Init(std::string& libFileName) {
    if (!libFileName.empty())
        mLibFileName = libFileName;
    else
        mLibFileName = mJitLib->Path() + "/" + "_jit_" + "/" + "bin" + "/" + mJitLib->LibFileName() +
                       ".so";
    return true;
}

std::string CppCompiler::MapDataType(std::string type, bool& isNativeObj) {
    isNativeObj = false;
    if (type == "" || type == "None") return "Tavlo::Object";
    if (type == "bool" || type == "<class 'bool'>") return "bool";
    if (type == "int" || type == "<class 'int'>") return "int";
    if (type == "float" || type == "<class 'float'>") return "double";
    if (type == "str" || type == "<class 'str'>") return "std::string";
    isNativeObj = true;
    return type;
}

// What a function's argument of C++ type t is converted to: for a decorated class of the library,
// taken by value, by reference or by pointer ("Summary", "const Summary&", "Summary*"), the
// instance, which passes as the parameter takes it; else t itself.
std::string CppCompiler::ArgumentCast(const std::string& t) {
    std::string bare = t;
    if (bare.compare(0, 6, "const ") == 0) bare = bare.substr(6);
    while (!bare.empty() && (bare.back() == '&' || bare.back() == '*' || bare.back() == ' '))
        bare.pop_back();
    JitClassInfo* info = mJitLib && !bare.empty() ? mJitLib->FindClassByTypeName(bare) : nullptr;
    return info ? "Tavlo::Instance<" + info->NativeClassName() + ">" : t;
}

bool CppCompiler::BuildFuncCode(bool isExternImpl, JitFuncInfo* pFuncInfo, std::string& funcCode,
                                std::string& stubCode, std::string& externalDeclstubCode) {
    std::vector<std::pair<std::string, std::string>> typed;
    std::vector<std::string> casts;
    bool isNative = false;
    for (VarInfo& param : pFuncInfo->FuncHead().parameters) {
        typed.emplace_back(MapDataType(param.type, isNative), param.name);
        casts.push_back(ArgumentCast(typed.back().first));
    }
    std::string name = CppIdentifier(pFuncInfo->Name());
    StubText text = MakeStubText(name, MapDataType(pFuncInfo->FuncHead().returnType, isNative),
                                 typed, &casts);
    std::string inStub;
    if (isExternImpl)
        externalDeclstubCode = text.externDecl;
    else
        inStub = "\t" + text.externDecl + ";\n";
    // A body run without the interpreter lock lets it go on its first line, before its own text.
    std::string body = pFuncInfo->NoGil() ? "Tavlo::Unlocked tavlo_unlocked_;" + pFuncInfo->Code()
                                          : pFuncInfo->Code();
    funcCode = text.declaration + BracedBodyUnderSourceLines(body,
                                                             pFuncInfo->SourceFile(),
                                                             pFuncInfo->BodyLine());
    stubCode = StubCode(name, inStub, text.argText);
    return true;
}

// The code, stub, extern declaration and registration line of one block of a module.
bool CppCompiler::BuildBlockCode(JitBlockType blockType, bool isExternImpl, JitFuncInfo* info,
                                 std::string& code, std::string& stub, std::string& externDecl,
                                 std::string& regLine) {
    if (blockType == JitBlockType::Func) {
        if (!BuildFuncCode(isExternImpl, info, code, stub, externDecl)) return false;
        regLine = Format("\tpHost->AddFunc(idx,context,\"%s\",\"%s\", (void*)%s_stub);\n",
                         info->Hash().c_str(), CppEscaped(info->Name()).c_str(),
                         CppIdentifier(info->Name()).c_str());
        return true;
    }
    JitClassInfo* classInfo = dynamic_cast<JitClassInfo*>(info);
    std::string names, stubList;
    if (classInfo == nullptr ||
        !BuildClassCode(isExternImpl, info->Name(), classInfo, code, stub, externDecl, names, stubList))
        return false;
    // Each class registers inside its own block, so several classes of a module can share the
    // names of the two lists.
    regLine = "\t{\n" +
              Format("\tstd::vector<std::string> prop_list{%s};\n\tstd::vector<void*> method_list{\n"
                     "\t\t%s\t\t};\n\tpHost->AddClass(idx,context,\n\t\t\t\"%s\",\"%s\",%d,%d,\n"
                     "\t\t\tprop_list,method_list);\n",
                     names.c_str(), stubList.c_str(), info->Hash().c_str(), info->Name().c_str(),
                     (int)classInfo->Props().size(), (int)classInfo->Funcs().size()) +
              "\t}\n";
    return true;
}

// The C++ namespace of a module: its name as an identifier, followed by "_" and its index when an
// earlier module of the library already has that identifier (my-mod.py beside my_mod.py).
static std::string CppModuleName(JitLib* lib, int moduleIndex) {
    std::string name = CppIdentifier(lib->ModuleName(moduleIndex));
    for (int i = 0; i < moduleIndex; i++)
        if (CppIdentifier(lib->ModuleName(i)) == name)
            return name + "_" + std::to_string(moduleIndex);
    return name;
}

std::string CppCompiler::GetExportModuleName(int moduleIndex) {
    return "Init_" + CppModuleName(mJitLib, moduleIndex);
}

// The module's C++ functions and classes in the order they stand in its source file.
static std::vector<FuncInfo*> BlocksInSourceOrder(std::unordered_map<std::string, FuncInfo>& map) {
    std::vector<FuncInfo*> blocks;
    for (auto& kv : map) {
        JitFuncInfo* info = kv.second.pFuncInfo;
        if (info == nullptr || info->Lang() != cpp) continue;
        blocks.push_back(&kv.second);
    }
    std::sort(blocks.begin(), blocks.end(), [](FuncInfo* a, FuncInfo* b) {
        JitFuncInfo *x = a->pFuncInfo, *y = b->pFuncInfo;
        return x->BodyLine() != y->BodyLine() ? x->BodyLine() < y->BodyLine()
                                              : x->Name() < y->Name();
    });
    return blocks;
}

// The generated text of one block of a module.
struct BlockText {
    bool isExternImpl;
    std::string code, stub, externDecl, regLine, stubName;
    std::vector<std::string> implFiles;  // of an external implementation
};

// Whether every block of a module is a function written inline: only such modules are split into
// units. Classes and external implementations keep the module in one unit.
static bool AllInlineFunctions(const std::vector<FuncInfo*>& blocks) {
    for (FuncInfo* block : blocks)
        if (block->blockType != JitBlockType::Func || block->pFuncInfo->IsExternImpl()) return false;
    return true;
}

// Whether a module's blocks are split into parts compiled as units of their own: a module of many
// functions, so that an edit recompiles one part and a cold build keeps every core busy.
static bool SplitIntoParts(const std::vector<FuncInfo*>& blocks) {
    return blocks.size() > kFunctionsPerPart && AllInlineFunctions(blocks);
}

// Whether each function of a module is a unit of its own: a module with an include list, whose
// headers can make one body slow to compile (a standard header's templates instantiated there), so
// that an edit of another function does not compile it again. Modules without includes stay one
// unit: their functions compile in milliseconds, a unit more costs more than it saves.
static bool UnitPerFunction(const std::vector<FuncInfo*>& blocks, bool hasIncludes) {
    return hasIncludes && blocks.size() > 1 && AllInlineFunctions(blocks);
}

// Writes text to path and adds path to srcs; false, with OSError naming it, when it cannot.
static bool WriteSource(const std::string& path, std::string text, std::vector<std::string>& srcs,
                        bool resumeLines) {
    if (resumeLines) ResumeGeneratedLines(text, path);
    if (!WriteFileAtomic(path, text)) {
        PyErr_Format(PyExc_OSError, "vemo: cannot write %s", path.c_str());
        return false;
    }
    srcs.push_back(path);
    return true;
}

// The fixed texts around a module's generated code.
struct ModuleHeads {
    std::string code, stub, nsOpen, nsClose, reg;
};

// Writes a module in parts. A part's code file holds its functions and registers them: an edited
// body changes that file alone. Its stubs, which change only with a signature, are a unit of their
// own (a stub calls its function through the library's symbol table in either case). The module's
// stub file only calls the parts' registrations.
static bool WriteParts(const std::vector<BlockText>& texts, const std::string& base,
                       const ModuleHeads& head, std::vector<std::string>& srcs) {
    std::string partDecls, partCalls;
    for (size_t first = 0, part = 0; first < texts.size(); first += kFunctionsPerPart, part++) {
        std::string code, partStubs, stubDecls, partRegLines;
        for (size_t i = first; i < std::min(texts.size(), first + kFunctionsPerPart); i++) {
            code += texts[i].code;
            partStubs += texts[i].stub;
            stubDecls += "NimbalJitPtr " + texts[i].stubName + "(NimbalJitPtr vars);\n";
            partRegLines += texts[i].regLine;
        }
        std::string registrar = Format("tavlo_part%d_register", (int)part);
        std::string signature = "void " + registrar + "(JitHost* pHost,void* context,int idx)";
        std::string partBase = base + ".part" + std::to_string(part);
        std::string codeText = head.code + head.nsOpen + code + "\n" + stubDecls + signature +
                               "\n{\n" + partRegLines + "}\n" + head.nsClose;
        std::string stubsText = head.stub + head.nsOpen + partStubs + head.nsClose;
        if (!WriteSource(partBase + ".cpp", codeText, srcs, true) ||
            !WriteSource(partBase + ".stubs.cpp", stubsText, srcs, false))
            return false;
        partDecls += signature + ";\n";
        partCalls += "\t" + registrar + "(pHost,context,idx);\n";
    }
    std::string stubFile =
        head.stub + head.nsOpen + partDecls + head.reg + partCalls + "}\n" + head.nsClose;
    return WriteSource(base + ".stub.cpp", stubFile, srcs, false);
}

bool CppCompiler::BuildCode(int moduleIndex, std::string strJitFolder,
                            std::vector<std::string>& srcs, std::vector<std::string>& exports) {
    std::string moduleName = mJitLib->ModuleName(moduleIndex);
    std::string cppName = CppModuleName(mJitLib, moduleIndex);
    std::string exportName = GetExportModuleName(moduleIndex);
    std::string includes;
    for (auto& name : mIncludes) includes += IncludeLine(name);
    std::string codeHead = "#include \"Jit_Object.h\"\n" + includes + "\n";
    std::string stubHead = "#include \"Jit_Object.h\"\n\n" + includes;
    exports.push_back(cppName + "::" + exportName);
    std::string regHead = Format(
        "void %s(JitHost* pHost,void* context)\n{\n\tint idx = pHost->AddModule(context, \"%s\");\n",
        exportName.c_str(), CppEscaped(moduleName).c_str());
    std::string nsOpen = Format("\nnamespace %s{\n\n", cppName.c_str());
    std::string nsClose = Format("\n}//namespace %s\n", cppName.c_str());

    std::vector<FuncInfo*> blocks = BlocksInSourceOrder(mJitLib->FuncMap(moduleIndex));
    std::vector<BlockText> texts;
    for (FuncInfo* block : blocks) {
        JitFuncInfo* info = block->pFuncInfo;
        BlockText text{info->IsExternImpl()};
        if (!BuildBlockCode(block->blockType, text.isExternImpl, info, text.code, text.stub,
                            text.externDecl, text.regLine))
            continue;
        text.stubName = CppIdentifier(info->Name()) + "_stub";
        if (text.isExternImpl) text.implFiles = info->GetExternImplFileName();
        texts.push_back(text);
    }
    std::string base = strJitFolder + "/src/" + moduleName;
    if (SplitIntoParts(blocks))
        return WriteParts(texts, base, {codeHead, stubHead, nsOpen, nsClose, regHead}, srcs);
    std::string externs, stubs, regLines, registrars;
    std::string codeFile = codeHead + nsOpen;
    bool needCodeFile = false, perFunction = UnitPerFunction(blocks, !mIncludes.empty());
    for (BlockText& text : texts) {
        if (perFunction) {
            // Named after the function: adding a function leaves the others' files and objects.
            // It registers itself, since its hash changes with its body.
            std::string name = text.stubName.substr(0, text.stubName.size() - 5);  // no "_stub"
            std::string signature =
                "void tavlo_" + name + "_register(JitHost* pHost,void* context,int idx)";
            std::string own = codeHead + nsOpen + text.code + "\nNimbalJitPtr " + text.stubName +
                              "(NimbalJitPtr vars);\n" + signature + "\n{\n" + text.regLine + "}\n" +
                              nsClose;
            if (!WriteSource(base + ".fn." + name + ".cpp", own, srcs, true)) return false;
            registrars += signature + ";\n";
            regLines += "\ttavlo_" + name + "_register(pHost,context,idx);\n";
        } else if (text.isExternImpl) {
            externs += text.externDecl + ";\n";
            srcs.insert(srcs.end(), text.implFiles.begin(), text.implFiles.end());
        } else {
            codeFile += text.code;
            needCodeFile = true;
        }
        stubs += text.stub;
    }
    if (needCodeFile && !WriteSource(base + ".cpp", codeFile + nsClose, srcs, true)) return false;
    if (!perFunction)
        for (BlockText& text : texts) regLines += text.regLine;
    std::string stubFile =
        stubHead + externs + nsOpen + registrars + stubs + regHead + regLines + "}\n" + nsClose;
    return WriteSource(base + ".stub.cpp", stubFile, srcs, false);
}

bool CppCompiler::BuildLoadModuleCode(std::string strJitFolder, std::vector<std::string>& srcs,
                                      std::vector<std::string> exports) {
    std::sort(exports.begin(), exports.end());  // the init file does not depend on module order
    std::string externLines, callLines;
    for (auto& entry : exports) {
        size_t sep = entry.find("::");
        if (sep != std::string::npos)
            externLines += Format("namespace %s {extern void %s(JitHost* pHost,void* context);}\n",
                                  entry.substr(0, sep).c_str(), entry.substr(sep + 2).c_str());
    }
    for (auto& entry : exports) callLines += Format("\t%s(pHost,context);\n", entry.c_str());
    std::string text = "#include \"Jit_Object.h\"\n\nJitHost * g_pHost = nullptr;\n\n" + externLines +
                       "extern \"C\"  JIT_EXPORT int InitJitLib(JitHost* pHost,void* context)\n{\n"
                       "\tg_pHost = pHost;\n" +
                       callLines + "\treturn 0;\n}\n";
    std::string path = strJitFolder + "/src/" + mJitLib->LibFileName() + ".init.cpp";
    if (!WriteFileAtomic(path, text)) {
        PyErr_Format(PyExc_OSError, "vemo: cannot write %s", path.c_str());
        return false;
    }
    srcs.push_back(path);
    return true;
}
