// JitClassInfo: a decorated class read from its Python source, its registered stubs and instances.
#include "classes/jitclassinfo.h"

#include "library/jitlib.h"
#include "utility.h"

using Tavlo::Object;

void JitClassInfo::SetName(std::string& name) {
    m_name = name;
    if (mJitLib) SetEntry(mJitLib->AddBlock(m_moduleIndex, name, this, JitBlockType::Class));
}

void JitClassInfo::SetHash(std::string& h) {
    m_hash = h;
    if (!m_HashStored.empty() && m_HashStored != h) Reset();
}

void JitClassInfo::Reset() {
    for (VarInfo& prop : m_props) prop.getter = prop.setter = nullptr;
    for (ClassFuncInfo& func : m_classfuncs) func.stubfunc = nullptr;
    m_newstub = m_deallocstub = m_serialize_stub = nullptr;
    m_IsClassStubLoaded = false;
}

std::string JitClassInfo::GetFullNameSpace() {
    return mJitLib->LibFileName() + "." + mJitLib->ModuleName(m_moduleIndex);
}

// The source text of a function; false, with the interpreter's error set, when it cannot be read.
static bool SourceOf(PyObject* func, std::string& source) {
    Object text = Object(g_pHost->Get(nullptr, "inspect.getsource"))(Object(func, true));
    if (text.ptr() == nullptr) return false;
    source = (std::string)text;
    return true;
}

static bool IsFunction(PyObject* value) {
    Object result = Object(g_pHost->Get(nullptr, "inspect.isfunction"))(Object(value, true));
    return result.ptr() != nullptr && PyObject_IsTrue((PyObject*)result.ptr()) == 1;
}

static bool IsDunder(const std::string& name) {
    return name.size() > 4 && name.compare(0, 2, "__") == 0 &&
           name.compare(name.size() - 2, 2, "__") == 0;
}

// The properties of the class's annotations, in order, into props; their texts go to fingerprints.
// False, with the error set, when the text of one cannot be read.
static bool ReadAnnotations(PyObject* obFunc, std::string& fingerprints, std::vector<VarInfo>& props) {
    Object annotations(PyObject_GetAttrString(obFunc, "__annotations__"));
    if (annotations.ptr() == nullptr || !PyDict_Check((PyObject*)annotations.ptr())) {
        PyErr_Clear();  // no annotations: no properties
        return true;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next((PyObject*)annotations.ptr(), &pos, &key, &value)) {
        VarInfo prop;
        if (!ConvertFromObject(key, prop.name) || !ConvertFromObject(value, prop.type)) return false;
        fingerprints += prop.name + "->" + prop.type + "\n";
        props.push_back(prop);
    }
    return true;
}

// Members parsed from the current source replace the stored ones; stubs the stored ones already
// hold stay only where the member at the same place has the same name.
template <class T, class KeepStub>
static void Merge(std::vector<T>& stored, std::vector<T>& fresh, KeepStub keep) {
    bool sameNames = stored.size() == fresh.size();
    for (size_t i = 0; sameNames && i < fresh.size(); i++) sameNames = stored[i].name == fresh[i].name;
    if (sameNames)
        for (size_t i = 0; i < fresh.size(); i++) keep(stored[i], fresh[i]);
    stored = fresh;
}

bool JitClassInfo::BuildClassInfo(PyObject* obFunc, std::string&, std::string& fingerprints) {
    std::vector<VarInfo> props;
    if (!ReadAnnotations(obFunc, fingerprints, props)) return false;
    std::vector<ClassFuncInfo> funcs;
    Object members = Object(g_pHost->Get(nullptr, "inspect.getmembers"))(Object(obFunc, true));
    if (members.ptr() == nullptr) return false;
    m_have_init_func = false;
    m_initfuncInfo = ClassFuncInfo();
    std::string body;
    for (long long i = 0, n = members.GetCount(); i < n; i++) {
        Object member = members[(int)i];
        std::string name = (std::string)member[0];
        Object value = member[1];
        PyObject* ob = (PyObject*)value.ptr();
        bool isFunc = IsFunction(ob);
        if (name == m_init_func_name) {
            if (!isFunc) continue;  // the inherited slot wrapper: the native default constructor
            std::string source;
            if (!SourceOf(ob, source)) return false;
            fingerprints += source + "\n";
            ParseFuncInfo(source, m_initfuncInfo, body);
            m_have_init_func = true;
        } else if (IsDunder(name)) {
            continue;
        } else if (!isFunc) {
            for (VarInfo& prop : props) {
                if (prop.name != name) continue;
                std::string text;
                if (!ConvertFromObject(ob, text)) return false;
                fingerprints += text + "\n";
                if (!ParseBindInfo(text, prop)) prop.defaultValue = text;
                break;
            }
        } else {
            std::string source;
            if (!SourceOf(ob, source)) return false;
            fingerprints += source + "\n";
            ClassFuncInfo func;
            ParseFuncInfo(source, func, body);
            funcs.push_back(func);
        }
    }
    if (PyErr_Occurred()) return false;
    Merge(m_props, props, [](VarInfo& old, VarInfo& now) {
        now.getter = old.getter;
        now.setter = old.setter;
    });
    Merge(m_classfuncs, funcs, [](ClassFuncInfo& old, ClassFuncInfo& now) {
        now.stubfunc = old.stubfunc;
    });
    return true;
}

static std::string Lower(std::string text) {
    for (auto& ch : text) ch = (char)tolower((unsigned char)ch);
    return text;
}

// A class decorated again takes the settings of its latest decorator, not a mix with earlier ones.
void JitClassInfo::CopyNecessaryPropsFromWrapperFuncInfo(JitFuncInfo* pWrapperFuncInfo) {
    m_lang = pWrapperFuncInfo->Lang();
    m_cfg.clear();
    m_support_serialization = false;
    for (auto& kv : pWrapperFuncInfo->GetCfg()) {
        if (Lower(kv.first) == "serialization") {
            m_support_serialization = g_pHost->to_int(kv.second.ptr()) != 0;
            PyErr_Clear();  // a value that is not a number counts as 0
        } else {
            AddCfg(kv.first, kv.second);
        }
    }
    mIncludeFiles = pWrapperFuncInfo->IncludeFiles();
    m_className = pWrapperFuncInfo->ClassName();
}

void JitClassInfo::SetStubs(int propNum, int methodNum, std::vector<std::string>& names,
                            std::vector<void*>& stubs) {
    if (propNum < 0 || methodNum < 0 || names.size() < (size_t)(3 + propNum + methodNum) ||
        stubs.size() < (size_t)(3 + 2 * propNum + methodNum))
        return;  // a registration that does not describe its own lists gives no stubs
    m_newstub = stubs[0];
    m_deallocstub = stubs[1];
    m_serialize_stub = stubs[2];
    if (m_props.empty() && m_classfuncs.empty()) {
        m_props.resize(propNum);
        for (int i = 0; i < propNum; i++) m_props[i].name = names[3 + i];
        m_classfuncs.resize(methodNum);
        for (int j = 0; j < methodNum; j++) m_classfuncs[j].name = names[3 + propNum + j];
    }
    if ((int)m_props.size() == propNum && (int)m_classfuncs.size() == methodNum) {
        for (int i = 0; i < propNum; i++) {
            bool same = m_props[i].name == names[3 + i];
            m_props[i].getter = same ? stubs[3 + 2 * i] : nullptr;
            m_props[i].setter = same ? stubs[4 + 2 * i] : nullptr;
        }
        for (int j = 0; j < methodNum; j++)
            m_classfuncs[j].stubfunc =
                m_classfuncs[j].name == names[3 + propNum + j] ? stubs[3 + 2 * propNum + j] : nullptr;
    }
    m_IsClassStubLoaded = true;
}
