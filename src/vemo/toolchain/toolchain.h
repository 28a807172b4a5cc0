// The tool chain for generated C++: sysconfig's compile and link commands, reused objects, a
// cached precompiled Jit_Object.h, and the files each build read.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "library/lib_stamp.h"

// What one unit of a build gave: its diagnostics when it did not compile, and the files the
// compiler read for it as they are now (depsKnown false when the compiler listed none).
struct UnitFailure {
    bool failed = false;
    std::string message;
    bool depsKnown = false;
    std::vector<LibDependency> deps;
};

// One build through the helper module _vemo.toolchain. Each step returns false with an error set
// when it cannot run; a unit that does not compile is no such failure but a UnitFailure.
class ToolchainRun {
public:
    ToolchainRun() = default;
    ToolchainRun(const ToolchainRun&) = delete;
    ToolchainRun& operator=(const ToolchainRun&) = delete;
    ~ToolchainRun();

    // headerFolder holds Jit_Object.h and Jit_Host.h; extraArgs are added compile flags.
    bool Start(const std::string& headerFolder, bool debug, const std::vector<std::string>& extraArgs);
    // Compiles units (each a list of files compiled as one translation unit) into objFolder, side
    // by side, reusing objects whose sources and command are unchanged; onceHeaders name headers
    // that a unit includes once however many of its files include them; includes the folder's
    // include list, whose standard headers at its start are precompiled with Jit_Object.h. results
    // gets an entry per unit.
    bool Compile(const std::vector<std::vector<std::string>>& units, const std::string& objFolder,
                 const std::vector<std::string>& includeDirs,
                 const std::vector<std::string>& onceHeaders,
                 const std::vector<std::string>& includes, std::vector<UnitFailure>& results);
    // Links the objects of the last Compile into output (LinkError when the linker fails).
    bool Link(const std::string& output);
    // The files the compiler read for the objects of the last Compile, outside the folders skipped.
    bool SourcesRead(const std::vector<std::string>& skipped, std::vector<LibDependency>& deps);
    // What the tools printed while succeeding, written to sys.stdout.
    void ShowWarnings();

private:
    PyObject* m_tools = nullptr;    // a _vemo.toolchain.Toolchain; owned
    PyObject* m_objects = nullptr;  // the object paths of the last Compile; owned
};

// Sets vemo.CompileError with message (the diagnostics of a unit).
void SetCompileError(const std::string& message);
