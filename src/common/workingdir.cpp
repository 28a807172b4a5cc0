// ScopedWorkingDir: changes the process's working directory and always changes it back.
#include "workingdir.h"

#include <Python.h>
#include <unistd.h>

#include <cstdlib>

// Nothing can be reported from here; Leave is the path that reports.
ScopedWorkingDir::~ScopedWorkingDir() {
    if (m_entered) (void)!chdir(m_saved.c_str());
}

bool ScopedWorkingDir::Enter(const std::string& folder) {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    std::string saved(cwd);
    free(cwd);
    if (chdir(folder.c_str()) != 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, folder.c_str());
        return false;
    }
    m_saved = saved;
    m_entered = true;
    return true;
}

bool ScopedWorkingDir::Leave() {
    if (!m_entered) return true;
    m_entered = false;
    if (chdir(m_saved.c_str()) == 0) return true;
    if (!PyErr_Occurred()) PyErr_SetFromErrnoWithFilename(PyExc_OSError, m_saved.c_str());
    return false;
}
