// VemoJitHost slots whose features are not built yet: each reports failure (null, false or -1).
#include "VemoJitHost.h"

// Registration from generated libraries.
int VemoJitHost::AddModule(void*, const char*) { return -1; }
void VemoJitHost::AddFunc(int, void*, const char*, const char*, void*) {}
void VemoJitHost::AddClass(int, void*, const char*, const char*, int, int,
                           std::vector<std::string>&, std::vector<void*>&) {}

// Native class objects.
NimbalJitPtr VemoJitHost::QueryOrCreate(NimbalJitPtr, const char*, void*) { return nullptr; }
NimbalJitPtr VemoJitHost::CreateJitObject(void*, const char*, const char*, NimbalJitPtr) {
    return nullptr;
}
bool VemoJitHost::ParseModule(NimbalJitPtr) { return false; }
void* VemoJitHost::GetClassProxyNative(NimbalJitPtr) { return nullptr; }

// Streams.
bool VemoJitHost::StreamWrite(unsigned long long, char*, long long) { return false; }
bool VemoJitHost::StreamRead(unsigned long long, char*, long long) { return false; }
bool VemoJitHost::StreamWriteChar(unsigned long long, char) { return false; }
bool VemoJitHost::StreamReadChar(unsigned long long, char&) { return false; }
bool VemoJitHost::StreamWriteString(unsigned long long, std::string&) { return false; }
bool VemoJitHost::StreamReadString(unsigned long long, std::string&) { return false; }

// Packing.
bool VemoJitHost::PackTo(NimbalJitPtr, JitStream*) { return false; }
NimbalJitPtr VemoJitHost::UnpackFrom(JitStream*) { return nullptr; }
NimbalJitPtr VemoJitHost::Pack(std::vector<void*>) { return nullptr; }
bool VemoJitHost::Unpack(NimbalJitPtr, std::vector<void*>&) { return false; }
