// VemoJitHost stream registry and the stream slots through which native serialize code reaches a
// stream by its id.
#include "host/VemoJitHost.h"
#include "VemoStream.h"

// The key is the stream's own address and the map holds a bare pointer, so the caller keeps
// ownership and must unregister the stream before it dies. Registering it twice leaves one entry,
// which a single UnregisterStream removes.
unsigned long long VemoJitHost::RegisterStream(VemoStream* pStream) {
    unsigned long long key = (unsigned long long)(uintptr_t)pStream;
    LockGuard lock(m_streamLocker);
    m_runningStreams.emplace(key, pStream);  // keeps an entry already there
    return key;
}

void VemoJitHost::UnregisterStream(unsigned long long key) {
    LockGuard lock(m_streamLocker);
    m_runningStreams.erase(key);
}

// The lock covers the lookup alone; the caller uses the returned stream after it is released.
VemoStream* VemoJitHost::FindStream(unsigned long long id) {
    LockGuard lock(m_streamLocker);
    auto it = m_runningStreams.find(id);
    return it == m_runningStreams.end() ? nullptr : it->second;
}

bool VemoJitHost::StreamWriteChar(unsigned long long streamId, char ch) {
    VemoStream* stream = GetStream(streamId);
    return stream != nullptr && stream->appendchar(ch);
}

bool VemoJitHost::StreamReadChar(unsigned long long streamId, char& ch) {
    VemoStream* stream = GetStream(streamId);
    return stream != nullptr && stream->fetchchar(ch);
}

// The text and its terminating NUL.
bool VemoJitHost::StreamWriteString(unsigned long long streamId, std::string& str) {
    VemoStream* stream = GetStream(streamId);
    // c_str() has a NUL at index size(), so "abc" goes out as 4 bytes; StreamReadString needs that
    // NUL to find the end.
    return stream != nullptr && stream->append(str.c_str(), (long long)str.size() + 1);
}

bool VemoJitHost::StreamReadString(unsigned long long streamId, std::string& str) {
    VemoStream* stream = GetStream(streamId);
    return stream != nullptr && stream->fetchstring(str);
}

// -1 marks an unknown id, which keeps it apart from 0, nothing left to read.
long long VemoJitHost::StreamRemaining(unsigned long long streamId) {
    VemoStream* stream = GetStream(streamId);
    return stream != nullptr ? stream->Remaining() : -1;
}
