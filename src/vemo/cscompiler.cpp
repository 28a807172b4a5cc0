// CsCompiler: the C# functions of a library as generated text: each function's native code and a
// stub of the C++ stub's shape, one code file and one stub file per module.
#include "cscompiler.h"

#include "jitlib.h"
#include "utility.h"

// Turns a library's C# functions into text, gathered per module by BuildCode. FunctionText
// rebuilds each function as Python source, TranslateCode splits that text into parameters, return
// type and body, and BuildCodeFiles makes from them the native function and the stub that calls
// it. The paths of written files and the sources of external functions go to srcs, while exports
// stays untouched.
bool CsCompiler::Init(std::string&) {
    mLibFileName = mJitLib->Path() + "/" + "_jit_" + "/" + "bin" + "/" + mJitLib->LibFileName() +
                   ".so";
    return true;
}

std::string CsCompiler::MapDataType(std::string type) {
    if (type == "") return "Tavlo::Object";
    if (type == "int") return "int";
    if (type == "float") return "float";
    if (type == "str") return "std::string";
    return "";
}

bool CsCompiler::BuildCodeFiles(std::string& funcName, FuncParseInfo& info, std::string& code,
                                std::string& stubCode) {
    std::string paramDecl, argText;
    size_t count = info.parameters.size();
    // For a:int and b:float this gives the declarations "int a," and "float b" and the arguments
    // "(int)objs[0]," and "(float)objs[1]". The last one takes no comma, and an empty parameter
    // list leaves both texts empty.
    for (size_t i = 0; i < count; i++) {
        std::string t = MapDataType(info.parameters[i].second);
        paramDecl += "\t" + t + " " + info.parameters[i].first;
        argText += Format("\t\t(%s)objs[%d]", t.c_str(), (int)i);
        if (i + 1 < count) {
            paramDecl += ",";
            argText += ",";
        }
        paramDecl += "\n";
        argText += "\n";
    }
    std::string r = MapDataType(info.retType);
    const char* name = funcName.c_str();
    std::string declaration = Format("%s %s\n(\n", r.c_str(), name) + paramDecl + ")";
    std::string externDecl = "extern " + declaration;
    // The stub holds the declaration on one line: line breaks are dropped, then the tab before
    // each parameter becomes a space, as in "extern int add( int a, int b)".
    ReplaceAll(externDecl, "\n", "");
    ReplaceAll(externDecl, "\t", " ");
    code = declaration + "\n{" + info.body + "}\n";
    stubCode = Format(
                   "NimbalJitPtr %s_stub(NimbalJitPtr vars)\n{\n\t%s;\n\tTavlo::Object objs(vars,true);\n"
                   "\treturn Tavlo::Object(%s(\n",
                   name, externDecl.c_str(), name) +
               argText + "\t\t)\n\t);\n}\n";
    return true;
}

// The description as one Python function text: a header rebuilt from its parsed head, then its body.
static std::string FunctionText(JitFuncInfo* info) {
    std::string params;
    for (VarInfo& var : info->FuncHead().parameters)
        params += (params.empty() ? "" : ",") + var.name + (var.type.empty() ? "" : ":" + var.type);
    const std::string& ret = info->FuncHead().returnType;
    // Without a return type the arrow is left out, so TranslateCode yields an empty retType, which
    // MapDataType maps to Tavlo::Object.
    return "def " + info->Name() + "(" + params + ")" + (ret.empty() ? "" : "->" + ret) + ":" +
           info->Code();
}

static bool Write(const std::string& path, const std::string& text, std::vector<std::string>& srcs) {
    if (!WriteText(path, text)) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        return false;
    }
    srcs.push_back(path);
    return true;
}

bool CsCompiler::BuildCode(int moduleIndex, std::string strJitFolder,
                           std::vector<std::string>& srcs, std::vector<std::string>&) {
    std::string allCode, allStubCode;
    bool hasFunc = false, needCodeFile = false;
    for (auto& kv : mJitLib->FuncMap(moduleIndex)) {
        JitFuncInfo* desc = kv.second.pFuncInfo;
        if (desc == nullptr || desc->Lang() != cs) continue;
        std::string text = FunctionText(desc), code, stubCode;
        // Must be new for each function: TranslateCode appends to parameters and would otherwise
        // keep those of the function before.
        FuncParseInfo info;
        if (!TranslateCode(desc->Name(), text, info)) continue;
        if (!BuildCodeFiles(desc->Name(), info, code, stubCode)) continue;
        hasFunc = true;
        allStubCode += stubCode;
        // An external function keeps its stub, but its listed sources replace the generated code.
        // A module with only such functions therefore gets no .cs file.
        if (desc->IsExternImpl()) {
            for (std::string& file : desc->GetExternImplFileName()) srcs.push_back(file);
        } else {
            allCode += code;
            needCodeFile = true;
        }
    }
    if (!hasFunc) return true;
    std::string base = strJitFolder + "/" + mJitLib->ModuleName(moduleIndex);
    if (needCodeFile && !Write(base + ".cs", allCode, srcs)) return false;
    return Write(base + ".stub.cs", allStubCode, srcs);
}

bool CsCompiler::CompileAndLink(std::string, std::vector<std::string>, std::vector<std::string>) {
    return true;
}

// Sets no Python error, unlike JavaCompiler::LoadLib.
bool CsCompiler::LoadLib(const std::string&, JitHost*) { return false; }
