// A temporary library folder for generator tests: <root>/_jit_/src, removed with the object.
#pragma once

#include <cstdlib>
#include <string>

struct JitFolder {
    std::string root, jit;
    JitFolder() {
        char tmpl[] = "/tmp/vemo_genXXXXXX";
        root = mkdtemp(tmpl);
        jit = root + "/_jit_";
        system(("mkdir -p " + jit + "/src").c_str());
    }
    ~JitFolder() { system(("rm -rf " + root).c_str()); }
};
