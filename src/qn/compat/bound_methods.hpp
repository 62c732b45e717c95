// nanobind's bound methods, made visible to the collector, and safe to free
// after the collector cleared them.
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

// nanobind (2.9) also frees a bound method's two references unchecked,
// although its clear (which the collector calls on every object of a
// garbage cycle) sets them to null: a bound method that is cleared and then
// freed by another garbage object it is held by (an instance dict, say)
// crashes. Its layout, checked against the type's size before mending.
struct BoundMethodLayout {
    PyObject_HEAD
    void *vectorcall;
    PyObject *func;
    PyObject *self;
};

inline void cleared_safe_method_dealloc(PyObject *self) {
    auto *m = reinterpret_cast<BoundMethodLayout *>(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(m->func);
    Py_CLEAR(m->self);
    PyObject_GC_Del(self);
}

// Mends the dealloc of the type of the bound methods that `method` (one of
// nanobind's methods) makes.
inline void mend_bound_method_dealloc(PyObject *method) {
    descrgetfunc get = g_untracked_method_get ? g_untracked_method_get : Py_TYPE(method)->tp_descr_get;
    if (!get) return;
    PyObject *bound = get(method, Py_None, nullptr); // new reference: bound to None
    if (!bound) {
        PyErr_Clear();
        return;
    }
    PyTypeObject *type = Py_TYPE(bound);
    bool fits = type != Py_TYPE(method) && type->tp_basicsize == sizeof(BoundMethodLayout) &&
                (type->tp_flags & Py_TPFLAGS_HAVE_GC) && type->tp_clear;
    if (fits) type->tp_dealloc = &cleared_safe_method_dealloc;
    Py_DECREF(bound); // freed by the mended dealloc when it fits
}

} // namespace qn::compat
