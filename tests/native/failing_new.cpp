// The test program's operator new, which throws std::bad_alloc while allocations are made to fail.
#include "failing_new.h"

#include <cstdlib>
#include <new>

static bool s_failing = false;

FailingAllocations::FailingAllocations() { s_failing = true; }
FailingAllocations::~FailingAllocations() { s_failing = false; }

__attribute__((visibility("default"))) void* operator new(std::size_t size) {
    void* p = s_failing ? nullptr : std::malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

__attribute__((visibility("default"))) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
