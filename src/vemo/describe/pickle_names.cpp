// The module and qualified name of each decorated function and class, kept for pickling by reference.
#include "describe/pickle_names.h"

#include <unordered_map>
#include <utility>

namespace {

// Both names are new references, kept as long as the process runs, like the descriptions.
std::unordered_map<const void*, std::pair<PyObject*, PyObject*>>& Names() {
    static auto* names = new std::unordered_map<const void*, std::pair<PyObject*, PyObject*>>();
    return *names;
}

}  // namespace

bool RememberPickleName(const void* key, PyObject* pyObj) {
    PyObject* module = PyObject_GetAttrString(pyObj, "__module__");
    PyObject* qualname = module ? PyObject_GetAttrString(pyObj, "__qualname__") : nullptr;
    if (qualname == nullptr) {
        Py_XDECREF(module);
        return false;
    }
    auto& names = Names();
    auto it = names.find(key);
    if (it != names.end()) {
        Py_DECREF(it->second.first);
        Py_DECREF(it->second.second);
        names.erase(it);
    }
    if (PyUnicode_Check(module) && PyUnicode_Check(qualname)) {
        names[key] = {module, qualname};
        return true;
    }
    Py_DECREF(module);  // made where no module name was (exec without __name__): not findable
    Py_DECREF(qualname);
    return true;
}

bool PickleNameOf(const void* key, PyObject*& module, PyObject*& qualname) {
    auto it = Names().find(key);
    if (it == Names().end()) return false;
    module = it->second.first;
    qualname = it->second.second;
    return true;
}

PyObject* FindByPickleName(PyObject* module, PyObject* qualname) {
    PyObject* found = PyImport_Import(module);
    PyObject* dot = found ? PyUnicode_FromString(".") : nullptr;
    PyObject* parts = dot ? PyUnicode_Split(qualname, dot, -1) : nullptr;
    Py_XDECREF(dot);
    for (Py_ssize_t i = 0; parts && found && i < PyList_GET_SIZE(parts); i++) {
        PyObject* next = PyObject_GetAttr(found, PyList_GET_ITEM(parts, i));
        Py_DECREF(found);
        found = next;
    }
    if (parts == nullptr) Py_CLEAR(found);
    Py_XDECREF(parts);
    return found;
}
