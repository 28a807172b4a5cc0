// CsCompiler: the C# functions of a library as generated text: each function's native code and a
// stub of the C++ stub's shape, one code file and one stub file per module.
#include "codegen/cscompiler.h"

#include "file_io.h"
#include "library/jitlib.h"
#include "utility.h"

// The path argument is ignored; the library file is the one mJitLib names, so mJitLib must be set
// before this call.
bool CsCompiler::Init(std::string&) {
    mLibFileName = mJitLib->CacheLibFile();
    return true;
}

// Only these exact spellings are mapped, and a missing type stands for a general Tavlo::Object.
std::string CsCompiler::MapDataType(std::string type) {
    if (type == "") return "Tavlo::Object";
    if (type == "int") return "int";
    if (type == "float") return "float";
    if (type == "str") return "std::string";
    return "";
}

bool CsCompiler::BuildCodeFiles(std::string& funcName, FuncParseInfo& info, std::string& code,
                                std::string& stubCode) {
    std::vector<std::pair<std::string, std::string>> typed;
    // FuncParseInfo keeps each parameter as name then type, while MakeStubText takes type then
    // name, so the pair is swapped here. No casts are passed, so each argument is converted to its
    // mapped type.
    for (auto& param : info.parameters) typed.emplace_back(MapDataType(param.second), param.first);
    StubText text = MakeStubText(funcName, MapDataType(info.retType), typed);
    code = text.declaration + "\n{" + info.body + "}\n";
    // The extern line goes inside the stub in every case, so a stub declares the function it calls
    // without help from another file.
    stubCode = StubCode(funcName, "\t" + text.externDecl + ";\n", text.argText);
    return true;
}

// The description read as TranslateCode reads a function text, taken from the head the decorator
// parsed: a type holding ':' or ',' (std::string, std::map<int,int>) stays one whole type.
static FuncParseInfo ParseInfo(JitFuncInfo* desc) {
    FuncParseInfo info;
    for (VarInfo& var : desc->FuncHead().parameters) info.parameters.emplace_back(var.name, var.type);
    info.retType = desc->FuncHead().returnType;
    info.body = desc->Code();
    // Strips triple quotes wherever they stand in the body, not just at its ends.
    ReplaceAll(info.body, "\"\"\"", "");
    return info;
}

// The path joins srcs only after the write succeeded; on failure the Python error carries errno
// and the file name.
static bool Write(const std::string& path, const std::string& text, std::vector<std::string>& srcs) {
    if (!WriteFileAtomic(path, text)) {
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
    // The map is unordered, so the functions' order in the generated files is not their source
    // order. Both texts grow in the same pass and so share one order.
    for (auto& kv : mJitLib->FuncMap(moduleIndex)) {
        JitFuncInfo* desc = kv.second.pFuncInfo;
        if (desc == nullptr || desc->Lang() != cs) continue;
        std::string code, stubCode;
        FuncParseInfo info = ParseInfo(desc);
        if (!BuildCodeFiles(desc->Name(), info, code, stubCode)) continue;
        hasFunc = true;
        allStubCode += stubCode;
        // An external implementation brings its own source files, so it adds a stub but no code
        // here.
        if (desc->IsExternImpl()) {
            for (std::string& file : desc->GetExternImplFileName()) srcs.push_back(file);
        } else {
            allCode += code;
            needCodeFile = true;
        }
    }
    // A module without C# functions is a success that writes no files and leaves srcs as it was.
    if (!hasFunc) return true;
    std::string base = strJitFolder + "/" + mJitLib->ModuleName(moduleIndex);
    // With external implementations alone there is no code file, only the stub file. If the stub
    // write fails, a code file already written stays on disk and in srcs.
    if (needCodeFile && !Write(base + ".cs", allCode, srcs)) return false;
    return Write(base + ".stub.cs", allStubCode, srcs);
}

// Reports success without building anything: the files BuildCode wrote are the end product.
bool CsCompiler::CompileAndLink(std::string, std::vector<std::string>, std::vector<std::string>) {
    return true;
}

// Sets a Python exception before returning false, so the caller has an error to raise.
bool CsCompiler::LoadLib(const std::string&, JitHost*) {
    PyErr_SetString(PyExc_NotImplementedError, "vemo: C# libraries are generated, not loaded");
    return false;
}
