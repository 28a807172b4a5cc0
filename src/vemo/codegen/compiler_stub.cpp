// The texts every generator writes for one function: the native function's declaration, its
// one-line extern form, and the stub that converts a call's arguments and returns the result.
#include "codegen/compiler.h"
#include "utility.h"

// A non-null casts must hold an entry for each parameter, as it is indexed in step with params;
// with null, each argument is cast to its declared type.
StubText MakeStubText(const std::string& name, const std::string& retType,
                      const std::vector<std::pair<std::string, std::string>>& params,
                      const std::vector<std::string>* casts) {
    std::string paramDecl, argText;
    for (size_t i = 0; i < params.size(); i++) {
        paramDecl += "\t" + params[i].first + " " + params[i].second;
        const std::string& cast = casts ? (*casts)[i] : params[i].first;
        argText += Format("\t\t(%s)objs[%d]", cast.c_str(), (int)i);
        if (i + 1 < params.size()) {
            paramDecl += ",";
            argText += ",";
        }
        paramDecl += "\n";
        argText += "\n";
    }
    StubText text;
    text.declaration = Format("%s %s\n(\n", retType.c_str(), name.c_str()) + paramDecl + ")";
    text.externDecl = "extern " + text.declaration;
    // Line breaks go and tabs turn into spaces, so the parameters stay apart on one line: two int
    // parameters a and b of add give "extern int add( int a, int b)".
    ReplaceAll(text.externDecl, "\n", "");
    ReplaceAll(text.externDecl, "\t", " ");
    text.argText = argText;
    return text;
}

std::string StubCode(const std::string& name, const std::string& inStub,
                     const std::string& argText) {
    // inStub is empty when the extern line is placed elsewhere. argText must already end in a line
    // break, since the closing parenthesis follows it directly.
    return Format("NimbalJitPtr %s_stub(NimbalJitPtr vars)\n{\n%s\tTavlo::Object objs(vars,true);\n"
                  "\treturn Tavlo::Object(%s(\n",
                  name.c_str(), inStub.c_str(), name.c_str()) +
           argText + "\t\t)\n\t);\n}\n";
}
