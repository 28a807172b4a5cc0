// Locker: a plain non-recursive mutex with explicit Lock and Unlock.
#pragma once

#include <mutex>

class Locker {
public:
    void Lock() { m_cs.lock(); }
    void Unlock() { m_cs.unlock(); }

private:
    std::mutex m_cs;
};

// Holds a Locker for the life of a scope.
class LockGuard {
public:
    explicit LockGuard(Locker& l) : m_l(l) { m_l.Lock(); }
    ~LockGuard() { m_l.Unlock(); }

private:
    Locker& m_l;
};
