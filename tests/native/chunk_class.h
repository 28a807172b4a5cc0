// A fake serializable bound class "Chunk" for Pack tests: a byte string as a count and its bytes.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "class_fixture.h"
#include "classes/jitclassproxy.h"
#include "host/VemoJitHost.h"
#include "manager/jitmgr.h"

// The native side of the fake class: a byte string written as a 4-byte count and the bytes.
inline void* ChunkNew(NimbalJitPtr, NimbalJitPtr) { return new std::string(); }
inline void ChunkDealloc(void* p) { delete (std::string*)p; }
inline void ChunkSerialize(NimbalJitPtr self, unsigned long long id, bool reading) {
    std::string& text = *(std::string*)g_pHost->GetClassProxyNative(self);
    int n = (int)text.size();
    if (!reading) {
        g_pHost->StreamWrite(id, (char*)&n, 4);
        g_pHost->StreamWrite(id, (char*)text.data(), n);
        return;
    }
    // a count beyond the record's bytes reserves nothing and reads nothing
    if (!g_pHost->StreamRead(id, (char*)&n, 4) || n < 0 || n > g_pHost->StreamRemaining(id))
        return;
    text.assign((size_t)n, '\0');
    g_pHost->StreamRead(id, &text[0], n);
}

// One serializable fake class "Chunk" of library packlib, module mod; a new proxy per call.
class ChunkClass {
public:
    ChunkClass() {
        m_cls = ClassFromSource("vemo_fake_chunk", "class Chunk:\n    pass\n", "Chunk");
        int index = -1;
        m_lib = JITManager::I().GetOrCreateLib(true, "/t11/packlib/mod.py", "", &index);
        JitClassType* factory = NewJitClassFactoryType();
        JitClassInfo* info = new JitClassInfo(m_lib, index);  // belongs to the library
        Describe(*info, *m_lib, m_cls, "Chunk", "hc", "", true);
        info->SetJitClassType(factory);
        factory->classInfo = info;
        m_factory = factory;
        EXPECT_EQ(BuildJitClass(factory, info, m_cls), 0);
        std::vector<std::string> names{"new", "dealloc", "serialize"};
        std::vector<void*> stubs{(void*)ChunkNew, (void*)ChunkDealloc, (void*)ChunkSerialize};
        m_lib->AddClassPtr(index, "Chunk", "hc", 0, 0, names, stubs);
    }
    PyObject* Make(const std::string& text) {
        PyObject* args = PyTuple_New(0);
        PyObject* proxy = (PyObject*)VemoJitHost::I().CreateJitObject(m_lib, "mod", "Chunk", args);
        Py_DECREF(args);
        if (proxy) *(std::string*)VemoJitHost::I().GetClassProxyNative(proxy) = text;
        return proxy;
    }
    static std::string Text(PyObject* proxy) {
        return *(std::string*)VemoJitHost::I().GetClassProxyNative(proxy);
    }

private:
    PyObject* m_cls = nullptr;
    JitLib* m_lib = nullptr;
    JitClassType* m_factory = nullptr;
};

// Made once and kept: the library holds its description for the rest of the process.
inline ChunkClass& Chunk() {
    static ChunkClass* chunk = new ChunkClass();
    return *chunk;
}
