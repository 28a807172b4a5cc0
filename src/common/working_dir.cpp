// Working folders: a thread with a working directory of its own, and the scoped change.
#include "working_dir.h"

#include <Python.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

bool RunInFolder(const std::string& folder, const std::function<bool()>& work) {
    int failure = 0;
    bool done = false;
    std::exception_ptr thrown;  // one leaving the worker thread would end the process
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    auto run = [&]() {
        // The thread leaves the working directory it shares with the process; its own changes
        // stay its own.
        if (unshare(CLONE_FS) != 0 || chdir(folder.c_str()) != 0) {
            failure = errno;
            return;
        }
        PyGILState_STATE state = PyGILState_Ensure();
        try {
            done = work();
        } catch (...) {
            thrown = std::current_exception();
        }
        if (!done) PyErr_Fetch(&type, &value, &traceback);  // handed to the calling thread
        PyGILState_Release(state);
    };
    std::thread worker;
    try {
        worker = std::thread(run);
    } catch (const std::system_error& e) {  // no thread could be started
        errno = e.code().value();
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    Py_BEGIN_ALLOW_THREADS
    worker.join();
    Py_END_ALLOW_THREADS
    if (failure != 0) {
        errno = failure;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, folder.c_str());
        return false;
    }
    if (!done) PyErr_Restore(type, value, traceback);
    if (thrown) std::rethrow_exception(thrown);  // with the error work left set, as on this thread
    return done;
}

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
