// Small helpers for tests that run Python code in the embedded interpreter.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <string>

// Evaluates an expression in a fresh namespace; a new reference, failing the test on error.
inline PyObject* PyEval(const std::string& expr) {
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* result = PyRun_String(expr.c_str(), Py_eval_input, globals, globals);
    Py_DECREF(globals);
    if (result == nullptr) {
        PyErr_Print();
        ADD_FAILURE() << "Python raised for: " << expr;
    }
    return result;
}

// The message (str) of the pending interpreter error, which stays pending; "" when none is.
inline std::string PendingMessage() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return "";
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* text = PyObject_Str(value);
    const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
    std::string message = utf8 ? utf8 : "";
    Py_XDECREF(text);
    PyErr_Restore(type, value, tb);
    return message;
}

// Fails the test when an interpreter error is pending, and clears it.
#define EXPECT_NO_PYERR()                                   \
    do {                                                    \
        if (PyErr_Occurred()) {                             \
            PyErr_Print();                                  \
            ADD_FAILURE() << "unexpected interpreter error"; \
        }                                                   \
    } while (0)

// Expects an interpreter error of the given type to be pending, and clears it.
#define EXPECT_PYERR(type)                                   \
    do {                                                     \
        EXPECT_TRUE(PyErr_ExceptionMatches(type));           \
        PyErr_Clear();                                       \
    } while (0)
