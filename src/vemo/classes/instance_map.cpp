// InstanceMap: the open-addressing table of live instances of one bound class.
#include "classes/instance_map.h"

// Finds, adds and removes live instances by probing forward from a key's home place until the key
// or an empty place turns up. Place serves all three and ends only because Add keeps at least half
// the table empty; it must not run on a table without entries.
size_t InstanceMap::Place(void* native) const {
    size_t mask = m_entries.size() - 1, i = Home(native);
    while (m_entries[i].native != nullptr && m_entries[i].native != native) i = (i + 1) & mask;
    return i;
}

// Every entry is placed anew, since its home depends on the table's size.
void InstanceMap::Grow() {
    std::vector<Entry> old(m_entries.empty() ? 16 : m_entries.size() * 2, Entry{nullptr, nullptr});
    old.swap(m_entries);
    for (const Entry& e : old)
        if (e.native != nullptr) m_entries[Place(e.native)] = e;
}

void InstanceMap::Add(void* native, _TavloClassProxy_* proxy) {
    // Growing comes before probing, which also covers the first insertion. A table of 16 holds
    // eight entries; the ninth gives 18 > 16 and doubles it.
    if ((m_count + 1) * 2 > m_entries.size()) Grow();
    Entry& e = m_entries[Place(native)];
    if (e.native != nullptr) return;
    e = Entry{native, proxy};
    m_count++;
}

_TavloClassProxy_* InstanceMap::Find(void* native) const {
    if (m_entries.empty()) return nullptr;
    const Entry& e = m_entries[Place(native)];
    return e.native != nullptr ? e.proxy : nullptr;
}

void InstanceMap::Remove(void* native, _TavloClassProxy_* proxy) {
    if (m_entries.empty()) return;
    size_t mask = m_entries.size() - 1, hole = Place(native);
    // A proxy that was not the one recorded must not remove another's entry.
    if (m_entries[hole].native == nullptr || m_entries[hole].proxy != proxy) return;
    m_count--;
    // Moves back every entry of the run after the hole that may sit at or before the hole.
    for (size_t i = (hole + 1) & mask; m_entries[i].native != nullptr; i = (i + 1) & mask) {
        size_t home = Home(m_entries[i].native);
        // The second case is a run that wrapped around. With 16 places, hole 14 and i 1, an entry
        // with home 13 moves, but one with home 15 stays, as lookups for it never pass 14.
        bool movable = hole <= i ? (home <= hole || home > i) : (home <= hole && home > i);
        if (movable) {
            m_entries[hole] = m_entries[i];
            hole = i;
        }
    }
    m_entries[hole] = Entry{nullptr, nullptr};
}
