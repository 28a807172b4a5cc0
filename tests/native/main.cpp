// Test runner: embeds the interpreter (seeing the project's venv) and makes the manager and host.
#include <Python.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "helper_package.h"
#include "manager/jitmgr.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // The venv's interpreter as program name lets the embedded interpreter find the venv's packages.
    if (const char* python = getenv("VEMO_PYTHON"))
        PyConfig_SetBytesString(&config, &config.program_name, python);
    // The build folder holds a copy of vemo's Python helpers, as the installed module's folder does.
    if (const char* folder = getenv("VEMO_MODULE_DIR")) HelperPackage::I().SetFolder(folder);
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
    JITManager::I();
    int rc = RUN_ALL_TESTS();
    if (Py_FinalizeEx() < 0) rc = rc ? rc : 1;
    return rc;
}
