// nanobind's bound methods, made visible to the collector.
//
// nanobind (2.9) makes the bound method that `obj.method` returns with
// PyObject_GC_New and never tracks it, although its type has traverse and
// clear. A cycle through one (an instance that keeps one of its own methods,
// as monkeypatch's undo or a stored callback does) is then never collected,
// and its objects are reported as leaked when the interpreter ends. The
// method type's __get__ is wrapped so that what it returns is tracked.
#pragma once

#include <Python.h>

namespace qn::compat {

// The __get__ the method type had before (this extension's copy).
inline descrgetfunc g_untracked_method_get = nullptr;

inline PyObject *tracked_method_get(PyObject *self, PyObject *inst, PyObject *type) {
    PyObject *result = g_untracked_method_get(self, inst, type); // new reference
    if (result && PyObject_IS_GC(result) && !PyObject_GC_IsTracked(result)) PyObject_GC_Track(result);
    return result;
}

// Wraps the __get__ of `method_type`, nanobind's method type (once; a second
// extension of the same domain wraps the first one's wrapper, which the
// tracked check makes harmless).
inline void track_bound_methods(PyTypeObject *method_type) {
    if (method_type->tp_descr_get == &tracked_method_get || !method_type->tp_descr_get) return;
    g_untracked_method_get = method_type->tp_descr_get;
    method_type->tp_descr_get = &tracked_method_get;
    PyType_Modified(method_type);
}

} // namespace qn::compat
