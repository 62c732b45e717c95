// Whether the interpreter is finalizing (CPython 3.11: _Py_IsFinalizing;
// Py_IsFinalizing from 3.13), and a call made just before its last
// collection.
#pragma once

#include <nanobind/nanobind.h>

namespace qn::compat {

inline bool interpreter_finalizing() { return _Py_IsFinalizing() != 0; }

namespace detail {

inline constexpr const char *kLastCollectionCall = "qn.last_collection_call";

inline void run_last_collection_call(PyObject *capsule) {
    auto *fn = static_cast<PyObject *>(PyCapsule_GetPointer(capsule, kLastCollectionCall));
    if (!fn) {
        PyErr_Clear();
        return;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *result = PyObject_CallNoArgs(fn);
    if (result) Py_DECREF(result);
    else PyErr_WriteUnraisable(fn);
    Py_DECREF(fn);
    PyErr_Restore(type, value, tb);
}

} // namespace detail

// Calls `fn` (no arguments) once the interpreter has cleared every module
// at exit, right before its last collection: CPython 3.11 clears the calling
// thread's state dict (PyThreadState_GetDict) in interpreter_clear, after
// the modules and just before that collection. Python code cannot reach
// that dict, so the program never sees the entry. Called from the thread
// that finalizes (the main thread); a fork from another thread drops the
// entry, and the call, at the fork. Returns false when there is no state
// dict to hold it.
inline bool at_last_collection(nanobind::handle fn) {
    PyObject *dict = PyThreadState_GetDict(); // borrowed
    if (!dict) return false;
    Py_INCREF(fn.ptr());
    PyObject *capsule = PyCapsule_New(fn.ptr(), detail::kLastCollectionCall, detail::run_last_collection_call);
    if (!capsule) {
        Py_DECREF(fn.ptr());
        throw nanobind::python_error();
    }
    int failed = PyDict_SetItemString(dict, detail::kLastCollectionCall, capsule);
    Py_DECREF(capsule);
    if (failed) throw nanobind::python_error();
    return true;
}

} // namespace qn::compat
