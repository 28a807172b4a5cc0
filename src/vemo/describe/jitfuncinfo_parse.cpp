// Parsing of decorated source: the function head and body of a description, and bindings.
#include "describe/jitfuncinfo.h"
#include "describe/jitfuncinfo_header.h"
#include "utility.h"

// Everything is read into a local HeaderReading first, so a failed read leaves funcInfo and
// strfuncBody as they were.
bool JitFuncInfo::ParseFuncInfo(std::string& code, ClassFuncInfo& funcInfo,
                                std::string& strfuncBody) {
    HeaderReading reading;
    if (!ReadFunctionHeader(code, reading)) return false;
    funcInfo.name = reading.name;
    funcInfo.returnType = reading.returnType;
    for (VarInfo& var : reading.parameters) funcInfo.parameters.push_back(var);
    strfuncBody = FunctionBody(code, reading.bodyStart);
    return true;
}

// Uses the same reader as ParseFuncInfo but keeps only the body. On false, funcBody is unchanged
// and a Python error may be set.
bool ParsePythonFunctionCode(std::string& wholecode, std::string& funcBody) {
    HeaderReading reading;
    if (!ReadFunctionHeader(wholecode, reading)) return false;
    funcBody = FunctionBody(wholecode, reading.bodyStart);
    return true;
}

bool JitFuncInfo::ParseBindInfo(std::string strInfo, VarInfo& varInfo) {
    bool bound = false;
    for (std::string item : split(strInfo, ';')) {
        std::vector<std::string> parts = split(trim(item), ':');
        // A value that itself holds a ':' makes three parts, as in "__default__:a:b", and the item
        // is skipped.
        if (parts.size() != 2) continue;
        std::string tag = trim(parts[0]), value = trim(parts[1]);
        if (tag == "__bind__") {
            varInfo.bindto = value;
            bound = true;
        } else if (tag == "__default__") {
            varInfo.defaultValue = value;
        }
    }
    // Only a __bind__ item counts as bound: "__default__:4" alone stores the default and still
    // returns false.
    return bound;
}
