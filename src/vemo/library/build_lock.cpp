// BuildLock: a per-library mutex and a kernel file lock, taken with the interpreter lock released.
#include "library/build_lock.h"

#include <Python.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

bool BuildLock::Acquire(const std::string& jitFolder) {
    if (!m_lib.mutex.try_lock()) {
        Py_BEGIN_ALLOW_THREADS
        m_lib.mutex.lock();
        Py_END_ALLOW_THREADS
    }
    m_held = true;
    if (m_lib.depth++ > 0) return true;  // this thread holds the file lock already
    std::string path = jitFolder + "/build.lock";
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd < 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        return false;
    }
    if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) return true;
    int rc;
    Py_BEGIN_ALLOW_THREADS
    do rc = flock(m_fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    Py_END_ALLOW_THREADS
    if (rc == 0) return true;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    return false;
}

BuildLock::~BuildLock() {
    if (!m_held) return;
    if (m_fd >= 0) close(m_fd);  // closing the only descriptor releases the file lock
    m_lib.depth--;
    m_lib.mutex.unlock();
}
