// Allocation failures on demand: while a FailingAllocations lives, every C++ allocation throws.
#pragma once

// Keep its scope to the one call under test: the test framework allocates too.
struct FailingAllocations {
    FailingAllocations();
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};
