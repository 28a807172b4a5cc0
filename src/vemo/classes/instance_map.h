// InstanceMap: native instance -> its proxy, an open-addressing table that allocates only to grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct _TavloClassProxy_;

// Keys are native instance pointers (never null); linear probing, and deletion shifts the entries
// after the hole back, so a lookup stops at the first empty place.
class InstanceMap {
public:
    // Records native -> proxy unless native is recorded already, whose entry then stays.
    void Add(void* native, _TavloClassProxy_* proxy);
    // Removes native when proxy is the one recorded for it.
    void Remove(void* native, _TavloClassProxy_* proxy);
    // The proxy recorded for native, or null.
    _TavloClassProxy_* Find(void* native) const;
    size_t Size() const { return m_count; }

private:
    struct Entry {
        void* native;
        _TavloClassProxy_* proxy;
    };
    size_t Home(void* native) const {
        uint64_t h = (uint64_t)(uintptr_t)native * 0x9E3779B97F4A7C15ull;  // spreads aligned addresses
        return (size_t)(h >> 32) & (m_entries.size() - 1);
    }
    // The place of native, or of the empty place where it would go.
    size_t Place(void* native) const;
    void Grow();

    std::vector<Entry> m_entries;  // a power of two in size, at most half full
    size_t m_count = 0;
};
