// The error boundary: a C++ exception of any kind, thrown behind any kind of entry point the
// interpreter calls, becomes a Python error, and nothing is left set after a success.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "Jit_Object.h"
#include "failing_new.h"
#include "functions/jitfunc.h"
#include "host/native_jit_host.h"
#include "module/boundary.h"
#include "module/vemo_impl.h"
#include "py_helpers.h"

// The pending error's type and message, and clears it; (null, "") when none is set.
static std::pair<PyObject*, std::string> TakeError() {
    std::string message = PendingMessage();
    PyObject* type = PyErr_Occurred();  // the built-in types outlive the comparison
    PyErr_Clear();
    return {type, message};
}

struct Thrown {
    const char* what;
    std::function<void()> raise;
    PyObject* type;
    const char* outer;   // the message at the outer boundary
    const char* named;   // the message where the native function f was called
};

static std::vector<Thrown> Kinds() {
    return {
        {"runtime_error", [] { throw std::runtime_error("broke"); }, PyExc_RuntimeError, "broke",
         "f(): native code threw an exception: broke"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, PyExc_MemoryError, "", ""},
        {"non-std", [] { throw 42; }, PyExc_RuntimeError,
         "vemo: a C++ exception of unknown type was thrown", "f(): native code threw an exception"},
        {"own Tavlo::Error", [] { throw Tavlo::Error(Tavlo::ErrorKind::Index, "no such place"); },
         PyExc_IndexError, "no such place", "no such place"},
        {"interpreter error",
         [] {
             PyErr_SetString(PyExc_KeyError, "gone");
             ThrowPythonError();
         },
         PyExc_KeyError, "'gone'", "'gone'"},
    };
}

TEST(ErrorBoundary, EveryKindOfExceptionBecomesItsPythonError) {
    for (const Thrown& kind : Kinds()) {
        PyObject* result = Boundary(nullptr, [&]() -> PyObject* {
            kind.raise();
            return Py_None;
        });
        EXPECT_EQ(result, nullptr) << kind.what;
        auto outer = TakeError();
        EXPECT_EQ(outer.first, kind.type) << kind.what;
        EXPECT_EQ(outer.second, kind.outer) << kind.what;

        try {
            kind.raise();
        } catch (...) {
            RaiseCaughtException("f", "()", nullptr, kNoArgumentNames);
        }
        auto named = TakeError();
        EXPECT_EQ(named.first, kind.type) << kind.what;
        EXPECT_EQ(named.second, kind.named) << kind.what;
    }
    EXPECT_EQ(Boundary(-1, [] { return 7; }), 7);
    EXPECT_NO_PYERR();
}

TEST(ErrorBoundary, AnErrorNativeCodeLeftSetComesFirst) {
    try {
        PyErr_SetString(PyExc_ValueError, "left set");
        throw std::runtime_error("then thrown");
    } catch (...) {
        RaiseCaughtException("f", "()", nullptr, kNoArgumentNames);
    }
    EXPECT_EQ(PendingMessage(), "left set");
    EXPECT_PYERR(PyExc_ValueError);
}

// Installs a sys.unraisablehook that records "<type>: <message>" lines in the list it returns.
static PyObject* RecordUnraisable() {
    PyObject* seen = PyList_New(0);
    PyObject* hook = PyEval(
        "lambda seen: __import__('sys').__setattr__('unraisablehook', lambda u: seen.append("
        "type(u.exc_value).__name__ + ': ' + str(u.exc_value)))");
    PyObject* done = PyObject_CallOneArg(hook, seen);
    Py_XDECREF(done);
    Py_DECREF(hook);
    return seen;
}

TEST(ErrorBoundary, DeallocationReportsAndKeepsThePendingError) {
    PyObject* saved = PySys_GetObject("unraisablehook");  // borrowed
    Py_INCREF(saved);
    PyObject* seen = RecordUnraisable();
    PyErr_SetString(PyExc_KeyError, "pending");
    bool ran = false;
    DeallocBoundary((PyObject*)&PyLong_Type, "T.__del__", [&] {
        ran = true;
        throw std::runtime_error("dtor failed");
    });
    DeallocBoundary((PyObject*)&PyLong_Type, "T.__del__", [] { throw 42; });
    DeallocBoundary((PyObject*)&PyLong_Type, "T.__del__", [] {});
    EXPECT_TRUE(ran);
    EXPECT_EQ(PendingMessage(), "'pending'");
    EXPECT_PYERR(PyExc_KeyError);
    PySys_SetObject("unraisablehook", saved);
    Py_DECREF(saved);
    ASSERT_EQ(PyList_GET_SIZE(seen), 2);
    EXPECT_STREQ(PyUnicode_AsUTF8(PyList_GET_ITEM(seen, 0)),
                 "RuntimeError: T.__del__: native code threw an exception: dtor failed");
    EXPECT_STREQ(PyUnicode_AsUTF8(PyList_GET_ITEM(seen, 1)),
                 "RuntimeError: T.__del__: native code threw an exception");
    Py_DECREF(seen);
}

// Each module function, called while no C++ allocation succeeds, returns a result with no error
// set or fails with one set; Pack, which needs memory at once, fails with MemoryError.
TEST(ErrorBoundary, ModuleFunctionsWithoutMemory) {
    PyObject* value = PyEval("[1, 'two', {3: 4.0}]");
    PyObject* packArgs = PyTuple_Pack(1, value);
    PyObject* empty = PyTuple_New(0);
    auto call = [](PyMethodDef* def, PyObject* args) {
        return ((PyCFunctionWithKeywords)(void (*)(void))def->ml_meth)(nullptr, args, nullptr);
    };
    PyMethodDef* pack = nullptr;
    for (PyMethodDef* def = VemoMethods; def->ml_name != nullptr; def++) {
        std::string name = def->ml_name;
        if (name == "main") continue;  // prints only
        if (name == "Pack") pack = def;
        PyObject* result;
        {
            FailingAllocations failing;
            result = call(def, def == pack ? packArgs : empty);
        }
        EXPECT_EQ(result == nullptr, PyErr_Occurred() != nullptr) << name;
        if (def == pack) EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError));
        PyErr_Clear();
        Py_XDECREF(result);
    }
    ASSERT_NE(pack, nullptr);
    PyObject* packed = call(pack, packArgs);  // with memory again, the same call works
    EXPECT_NE(packed, nullptr);
    EXPECT_NO_PYERR();
    Py_XDECREF(packed);
    Py_DECREF(empty);
    Py_DECREF(packArgs);
    Py_DECREF(value);
}

TEST(ErrorBoundary, FunctionTypeWithoutMemory) {
    TavloFunc* first = NewTavloFunc();  // readies the type
    ASSERT_NE(first, nullptr);
    Py_DECREF(first);
    PyObject* empty = PyTuple_New(0);
    PyObject* made;
    {
        FailingAllocations failing;
        made = JitFuncType.tp_new(&JitFuncType, empty, nullptr);
    }
    EXPECT_EQ(made, nullptr);
    EXPECT_PYERR(PyExc_MemoryError);
    made = PyObject_Call((PyObject*)&JitFuncType, empty, nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_NE(((TavloFunc*)made)->funcInfo, nullptr);
    EXPECT_NO_PYERR();
    Py_DECREF(made);
    Py_DECREF(empty);
}
