// VemoJitHost pack slots: native code packs values into byte arrays or its own block providers.
#include "pack/PackEngine.h"
#include "host/VemoJitHost.h"

// A stream of the Pack engine itself, handed to native serialize code by its id (its address).
static VemoStream* RunningStream(VemoJitHost& host, JitStream* pStream) {
    VemoStream* running = host.GetStream((unsigned long long)(uintptr_t)pStream);
    return running != nullptr && static_cast<JitStream*>(running) == pStream ? running : nullptr;
}

// The value goes after the data the provider already holds, so that values can be packed in turn;
// on a running stream of the engine it goes at that stream's position.
bool VemoJitHost::PackTo(NimbalJitPtr obj, JitStream* pStream) {
    if (VemoStream* running = RunningStream(*this, pStream)) return PackEngine::PackInto(*running, obj);
    VemoStream stream;
    stream.SetProvider(pStream);
    for (int i = stream.BlockNum() - 1; i >= 0; i--) {
        if (stream.GetBlockInfo(i).data_size > 0) {
            stream.SetPos({i, stream.GetBlockInfo(i).data_size});
            break;
        }
    }
    PackEngine engine;
    std::vector<void*> objs{obj};
    return engine.Pack(stream, objs);
}

// The first value of the provider's data (a new reference), or null; what follows is not read.
// On a running stream of the engine the value is read at that stream's position.
NimbalJitPtr VemoJitHost::UnpackFrom(JitStream* pStream) {
    if (VemoStream* running = RunningStream(*this, pStream)) return PackEngine::UnpackOneFrom(*running);
    VemoStream stream;
    stream.SetProvider(pStream);
    PackEngine engine;
    std::vector<void*> values = engine.Unpack<void*>(stream, 1);
    return values.empty() ? nullptr : values[0];
}

NimbalJitPtr VemoJitHost::Pack(std::vector<void*> objList) {
    return PackEngine::PackToByteArray(objList);
}

// objList is replaced only on success; a handle that is not a bytearray is refused.
bool VemoJitHost::Unpack(NimbalJitPtr byteArray, std::vector<void*>& objList) {
    PyObject* data = (PyObject*)byteArray;
    if (data == nullptr || !PyByteArray_Check(data)) {
        PyErr_Format(PyExc_TypeError, "vemo: Unpack expected a bytearray, got %s",
                     data ? Py_TYPE(data)->tp_name : "a null handle");
        return false;
    }
    std::vector<PyObject*> values;
    if (!PackEngine::UnpackByteArray(data, values)) return false;
    objList.assign(values.begin(), values.end());
    return true;
}
