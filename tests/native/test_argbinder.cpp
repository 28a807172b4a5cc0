// ArgBinder: parameter defaults read from the Python function, and calls bound like Python binds them.
#include <gtest/gtest.h>

#include "functions/arg_binder.h"
#include "py_helpers.h"

static std::vector<VarInfo> Params(std::initializer_list<const char*> names) {
    std::vector<VarInfo> params;
    for (const char* name : names) params.push_back(VarInfo{name});
    return params;
}

// The repr of the bound tuple, or the type and message of the error binding raised (cleared).
static std::string Bound(const ArgBinder& binder, const char* args, const char* kwargs) {
    PyObject* a = PyEval(args);
    PyObject* k = PyEval(kwargs);
    PyObject* bound = binder.Bind("f", a, k == Py_None ? nullptr : k);
    std::string text;
    if (bound != nullptr) {
        PyObject* repr = PyObject_Repr(bound);
        text = PyUnicode_AsUTF8(repr);
        Py_DECREF(repr);
        Py_DECREF(bound);
    } else {
        text = PendingMessage();
        text = std::string(((PyTypeObject*)PyErr_Occurred())->tp_name) + ": " + text;
        PyErr_Clear();
    }
    Py_DECREF(a);
    Py_DECREF(k);
    return text;
}

TEST(ArgBinder, BindsPositionsKeywordsAndDefaults) {
    // A method's function: self is not a parameter of the native member; c and d are keyword-only.
    PyObject* func = PyEval("lambda self, a, b=2, *, c=3, d: None");
    ArgBinder binder;
    std::vector<VarInfo> params = Params({"a", "b", "c", "d"});
    ASSERT_TRUE(binder.SetFrom(func, params));
    EXPECT_EQ(binder.Count(), 4);
    struct Case {
        const char* args;
        const char* kwargs;
        const char* outcome;
    };
    Case cases[] = {
        {"(1,)", "{'d': 4}", "(1, 2, 3, 4)"},
        {"(1, 5)", "{'c': 6, 'd': 7}", "(1, 5, 6, 7)"},
        {"(1, 5, 6, 7)", "None", "(1, 5, 6, 7)"},
        {"()", "{'d': 1}", "TypeError: f() missing required argument: 'a'"},
        {"(1,)", "None", "TypeError: f() missing required argument: 'd'"},
        {"(1, 2, 3, 4, 5)", "None", "TypeError: f() takes 4 positional arguments but 5 were given"},
        {"(1,)", "{'d': 1, 'e': 2}", "TypeError: f() got an unexpected keyword argument 'e'"},
        {"(1,)", "{'a': 1, 'd': 1}", "TypeError: f() got multiple values for argument 'a'"},
        // Keywords out of the parameters' order, and as many values as places yet one misplaced.
        {"(1,)", "{'d': 4, 'b': 5}", "(1, 5, 3, 4)"},
        {"(1, 2, 3)", "{'a': 9}", "TypeError: f() got multiple values for argument 'a'"},
        {"(1,)", "{'b': 2, 'd': 4, 'e': 5}", "TypeError: f() got an unexpected keyword argument 'e'"},
    };
    for (auto& c : cases) EXPECT_EQ(Bound(binder, c.args, c.kwargs), c.outcome) << c.args << c.kwargs;
    EXPECT_NO_PYERR();
    Py_DECREF(func);
}

TEST(ArgBinder, HoldsItsDefaultsAndReadsNoneFromOtherCallables) {
    PyObject* token = PyEval("object()");
    Py_ssize_t before = Py_REFCNT(token);
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "token", token);
    PyObject* func = PyRun_String("lambda a=token: None", Py_eval_input, globals, globals);
    ASSERT_NE(func, nullptr);
    Py_DECREF(globals);
    std::vector<VarInfo> params = Params({"a"});
    {
        ArgBinder binder;
        ASSERT_TRUE(binder.SetFrom(func, params));
        Py_ssize_t held = Py_REFCNT(token);
        EXPECT_EQ(Bound(binder, "()", "None").substr(0, 9), "(<object ");
        EXPECT_EQ(Py_REFCNT(token), held);  // the bound tuple is gone with its reference
        Py_DECREF(func);
        EXPECT_EQ(Py_REFCNT(token), before + 1);  // the binder's own
    }
    EXPECT_EQ(Py_REFCNT(token), before);
    // A callable that is not a Python function has no defaults to read, and setting from it fails
    // nothing.
    PyObject* builtin = PyEval("len");
    ArgBinder binder;
    ASSERT_TRUE(binder.SetFrom(builtin, params));
    EXPECT_NO_PYERR();
    EXPECT_EQ(Bound(binder, "()", "None"), "TypeError: f() missing required argument: 'a'");
    Py_DECREF(builtin);
    Py_DECREF(token);
}

