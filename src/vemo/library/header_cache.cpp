// Header readings kept beside a folder's library: one small file per source text, whose name is the
// MD5 of the interpreter version and the text, so a reading is never used for another text.
#include "library/header_cache.h"

#include <Python.h>

#include <cstdlib>
#include <set>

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

bool ReadFunctionHeaderCached(const std::string& folder, const std::string& code,
                              HeaderReading& reading) {
    if (folder.empty()) return ReadFunctionHeader(code, reading);
    std::string cacheFolder = folder + "/_jit_/headers";
    if (!OwnCache(folder)) return ReadFunctionHeader(code, reading);
    std::string file = cacheFolder + "/" + md5(std::string(PY_VERSION) + "\n" + code);
    std::string stored;
    if (ReadFileBytes(file, stored) && Deserialize(stored, reading) && reading.bodyStart <= code.size())
        return true;
    reading = HeaderReading();
    if (!ReadFunctionHeader(code, reading)) return false;
    EnsureJitFolder(folder);
    _mkdir(cacheFolder.c_str());
    WriteFileAtomic(file, Serialize(reading));  // a cache that cannot be written is only slower
    return true;
}
