// Header readings kept beside a folder's library: one file per source file, holding each header's
// reading under the MD5 of the interpreter version and its text, so a reading is never used for
// another text.
#include "library/header_cache.h"

#include <Python.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "file_io.h"
#include "library/cache_trust.h"
#include "library/jit_folder.h"
#include "md5.h"
#include "utility.h"

static const char* kHeaderCacheHead = "vemo header 1\n";

// Each field as "<length>:<text>", so texts may hold any character.
static void PutField(std::string& out, const std::string& text) {
    out += std::to_string(text.size()) + ":" + text;
}

static bool GetField(const std::string& in, size_t& pos, std::string& text) {
    size_t colon = in.find(':', pos);
    if (colon == std::string::npos || colon == pos) return false;
    for (size_t i = pos; i < colon; i++)
        if (in[i] < '0' || in[i] > '9') return false;
    size_t size = (size_t)std::strtoull(in.c_str() + pos, nullptr, 10);
    if (colon + 1 + size > in.size()) return false;
    text = in.substr(colon + 1, size);
    pos = colon + 1 + size;
    return true;
}

static std::string Serialize(const HeaderReading& reading) {
    std::string out = kHeaderCacheHead;
    PutField(out, reading.name);
    PutField(out, reading.returnType);
    PutField(out, std::to_string(reading.bodyStart));
    PutField(out, std::to_string(reading.parameters.size()));
    for (const VarInfo& var : reading.parameters) {
        PutField(out, var.name);
        PutField(out, var.type);
        PutField(out, var.defaultValue);
    }
    return out;
}

static bool Deserialize(const std::string& in, HeaderReading& reading) {
    size_t head = std::string(kHeaderCacheHead).size(), pos = head;
    std::string bodyStart, count;
    if (in.compare(0, head, kHeaderCacheHead) != 0 || !GetField(in, pos, reading.name) ||
        !GetField(in, pos, reading.returnType) || !GetField(in, pos, bodyStart) ||
        !GetField(in, pos, count))
        return false;
    reading.bodyStart = (size_t)std::strtoull(bodyStart.c_str(), nullptr, 10);
    size_t n = (size_t)std::strtoull(count.c_str(), nullptr, 10);
    reading.parameters.clear();
    for (size_t i = 0; i < n; i++) {
        VarInfo var;
        if (!GetField(in, pos, var.name) || !GetField(in, pos, var.type) ||
            !GetField(in, pos, var.defaultValue))
            return false;
        reading.parameters.push_back(var);
    }
    return pos == in.size();
}

// Whether the readings in folder's cache are this user's: a reading becomes generated code, so one
// that another user could have planted is never used. Known for the process once _jit_ and its
// headers folder exist and only this user may write them.
static bool OwnCache(const std::string& folder) {
    static std::set<std::string> own;  // used under the interpreter lock
    if (own.count(folder)) return true;
    std::string jitFolder = folder + "/_jit_", cacheFolder = jitFolder + "/headers";
    if (!OpenToOthers(jitFolder).empty() || !OpenToOthers(cacheFolder).empty()) return false;
    if (exists(cacheFolder)) own.insert(folder);
    return true;
}

// The readings of one source file's headers, kept in one file that a module's decorations read
// once: an entry per function name, holding the MD5 of the interpreter version and the exact text
// it was read from, so a reading is never used for another text. A new reading is appended as a
// record, a later record of a name replacing an earlier one; the file is written whole when it is
// new, damaged, or holds more replaced records than live ones. Reading stops at a damaged record.
struct HeaderEntry {
    std::string key, reading;  // the key, the serialized reading
};

struct HeaderPack {
    std::map<std::string, HeaderEntry> entries;  // function name -> entry, written in order
    size_t records = 0;                          // in the file, replaced ones too
    bool whole = false;                          // the file read to its end without damage
};

static const char* kPackHead = "vemo header pack 1\n";

static void ParsePack(const std::string& in, HeaderPack& pack) {
    size_t head = strlen(kPackHead), pos = head;
    if (in.compare(0, head, kPackHead) != 0) return;
    std::string name;
    HeaderEntry entry;
    while (pos < in.size() && GetField(in, pos, name) && GetField(in, pos, entry.key) &&
           GetField(in, pos, entry.reading)) {
        pack.entries[name] = entry;
        pack.records++;
    }
    pack.whole = pos == in.size();
}

static void PutRecord(std::string& out, const std::string& name, const HeaderEntry& entry) {
    PutField(out, name);
    PutField(out, entry.key);
    PutField(out, entry.reading);
}

// Adds name's new entry to the file: appended to a whole file of mostly live records, else the
// file written anew. A cache that cannot be written is only slower.
static void StorePackEntry(const std::string& file, HeaderPack& pack, const std::string& name) {
    std::string record;
    PutRecord(record, name, pack.entries[name]);
    if (pack.whole && pack.records < 2 * pack.entries.size() + 32) {
        int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        bool written = fd >= 0 && write(fd, record.data(), record.size()) == (ssize_t)record.size();
        if (fd >= 0) close(fd);
        pack.records++;
        pack.whole = written;  // a file gone or a short write: written whole next time
        if (written) return;
    }
    std::string out = kPackHead;
    for (const auto& item : pack.entries) PutRecord(out, item.first, item.second);
    pack.whole = WriteFileAtomic(file, out);
    pack.records = pack.entries.size();
}

// The pack of source, read at its first use in this process, and its file; null when folder's cache
// is not this user's. Used under the interpreter lock.
static HeaderPack* PackOf(const std::string& folder, const std::string& source, std::string& file) {
    static std::unordered_map<std::string, HeaderPack> packs;
    if (!OwnCache(folder)) return nullptr;
    file = folder + "/_jit_/headers/" + md5(std::string(PY_VERSION) + "\n" + source) + ".pack";
    auto found = packs.find(file);
    if (found != packs.end()) return &found->second;
    HeaderPack& pack = packs[file];
    std::string stored;
    if (ReadFileBytes(file, stored)) ParsePack(stored, pack);
    return &pack;
}

bool ReadFunctionHeaderCached(const std::string& folder, const std::string& source,
                              const std::string& name, const std::string& code,
                              HeaderReading& reading) {
    std::string file;
    HeaderPack* pack = folder.empty() ? nullptr : PackOf(folder, source, file);
    if (pack == nullptr) return ReadFunctionHeader(code, reading);
    std::string key = md5(std::string(PY_VERSION) + "\n" + code);
    auto found = pack->entries.find(name);
    if (found != pack->entries.end() && found->second.key == key &&
        Deserialize(found->second.reading, reading) && reading.bodyStart <= code.size())
        return true;
    reading = HeaderReading();
    if (!ReadFunctionHeader(code, reading)) return false;
    pack->entries[name] = HeaderEntry{key, Serialize(reading)};
    EnsureJitFolder(folder);
    _mkdir((folder + "/_jit_/headers").c_str());
    StorePackEntry(file, *pack, name);
    return true;
}
