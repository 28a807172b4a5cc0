// JitClassInfo: everything known about one decorated class: members, stubs, live instances.
#pragma once

#include <string>
#include <vector>

#include "classes/instance_map.h"
#include "describe/jitfuncinfo.h"

struct _JitClassType_;
struct _TavloClassProxy_;
typedef struct _JitClassType_ JitClassType;
typedef struct _TavloClassProxy_ TavloClassProxy;

class JitClassInfo : public JitFuncInfo {
public:
    JitClassInfo() = default;
    JitClassInfo(JitLib* lib, int moduleIndex) {
        SetLib(lib);
        SetModuleIndex(moduleIndex);
    }

    void SetName(std::string& name) override;
    // A hash other than the one the loaded library registered drops the loaded stubs; the members
    // parsed from the current source stay.
    void SetHash(std::string& h) override;
    void SetStoredHash(const char* hash) { m_HashStored = hash; }
    const std::string& StoredHash() { return m_HashStored; }
    // Forgets every stub (the library they came from is being replaced); members stay.
    void Reset();

    // Reads properties, methods and the initialiser of the Python class obFunc and appends their
    // texts to fingerprints. False, with an error set, when the interpreter raised.
    bool BuildClassInfo(PyObject* obFunc, std::string& className, std::string& fingerprints);
    void CopyNecessaryPropsFromWrapperFuncInfo(JitFuncInfo* pWrapperFuncInfo);
    void SetStubs(int propNum, int methodNum, std::vector<std::string>& classMemberNames,
                  std::vector<void*>& stubs);

    std::string GetFullNameSpace();
    bool CheckNeedBuild() { return !m_IsClassStubLoaded; }
    std::string NativeClassName() { return m_className.empty() ? m_name : m_className; }

    void AddInstance(void* native, TavloClassProxy* proxy) { m_instanceMap.Add(native, proxy); }
    // Removes native from the map when proxy is the one recorded for it.
    void RemoveInstance(void* native, TavloClassProxy* proxy) { m_instanceMap.Remove(native, proxy); }
    TavloClassProxy* QueryInstance(void* native) { return m_instanceMap.Find(native); }
    size_t InstanceCount() { return m_instanceMap.Size(); }

    std::vector<VarInfo>& Props() { return m_props; }
    std::vector<ClassFuncInfo>& Funcs() { return m_classfuncs; }
    ClassFuncInfo& InitFuncInfo() { return m_initfuncInfo; }
    bool HaveInitFunc() { return m_have_init_func; }
    const std::string& InitFuncName() { return m_init_func_name; }
    void* NewStub() { return m_newstub; }
    void* DeallocStub() { return m_deallocstub; }
    void* SerializStub() { return m_serialize_stub; }
    bool support_serialization() { return m_support_serialization; }
    void SetJitClassType(JitClassType* t) { m_pJitClassType = t; }
    JitClassType* GetJitClassType() { return m_pJitClassType; }

private:
    std::string m_HashStored;
    bool m_IsClassStubLoaded = false;
    bool m_support_serialization = false;
    const std::string m_init_func_name = "__init__";
    std::vector<VarInfo> m_props;
    std::vector<ClassFuncInfo> m_classfuncs;
    ClassFuncInfo m_initfuncInfo;
    bool m_have_init_func = false;
    void* m_newstub = nullptr;
    void* m_deallocstub = nullptr;
    void* m_serialize_stub = nullptr;
    InstanceMap m_instanceMap;
    JitClassType* m_pJitClassType = nullptr;
};
