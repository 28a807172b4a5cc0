// BuildLock: one build of a folder's library at a time, across the threads of this process and
// across processes.
#pragma once

#include <mutex>
#include <string>

// The process side of a library's lock: a mutex and how deep the owning thread holds it.
struct LibBuildMutex {
    std::recursive_mutex mutex;
    int depth = 0;  // nested holds by the owning thread
};

// Holds the library's mutex and, at the outermost hold, an exclusive kernel lock on
// <jitFolder>/build.lock, which dies with its holder: a killed build never leaves a lock behind.
// The interpreter lock is released while waiting for either, so other threads keep running.
class BuildLock {
public:
    explicit BuildLock(LibBuildMutex& m) : m_lib(m), m_fd(-1), m_held(false) {}
    ~BuildLock();

    // False, with OSError set, when the lock file cannot be opened or locked.
    bool Acquire(const std::string& jitFolder);

private:
    LibBuildMutex& m_lib;
    int m_fd;
    bool m_held;

    BuildLock(const BuildLock&) = delete;
    BuildLock& operator=(const BuildLock&) = delete;
};
