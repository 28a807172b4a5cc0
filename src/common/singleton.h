// Singleton<T>: a process-wide instance created on first use and destroyed at process exit.
#pragma once

template <class T>
class Singleton {
public:
    virtual ~Singleton() {}

    static T& I() {
        static T instance;
        return instance;
    }

protected:
    Singleton() {}

private:
    Singleton(const Singleton&);
    Singleton& operator=(const Singleton&);
};
