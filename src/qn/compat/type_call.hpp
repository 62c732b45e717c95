// Calling a class straight into C (CPython 3.11).
//
// A call of a class goes through the class's tp_vectorcall when it has one
// and its metaclass is `type` itself (a metaclass made in Python carries no
// vectorcall on 3.11). The field is never inherited, so a subclass made in
// Python is called the usual way. Without it, a call with keywords builds an
// argument tuple and a keyword dict, and slot_tp_init splits them again for
// a fastcall __init__.
#pragma once

#include <Python.h>

namespace qn::compat {

// Whether calling `type` would consult its own vectorcall.
inline bool takes_type_vectorcall(PyTypeObject *type) {
    return Py_IS_TYPE(reinterpret_cast<PyObject *>(type), &PyType_Type);
}

inline void set_type_vectorcall(PyTypeObject *type, vectorcallfunc call) { type->tp_vectorcall = call; }

// Whether instances come from object.__new__ (no __new__ of a class on the
// way) and the class may be instantiated (no abstract methods left).
inline bool plain_new(PyTypeObject *type) {
    return type->tp_new == PyBaseObject_Type.tp_new && !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT);
}

// object.__new__(type): the instance with its attribute storage ready.
// New reference.
inline PyObject *object_new(PyTypeObject *type, PyObject *empty_tuple) {
    return PyBaseObject_Type.tp_new(type, empty_tuple, nullptr);
}

// type.__call__(type, *args, **kwargs), the call without the class's
// vectorcall. New reference.
inline PyObject *generic_type_call(PyObject *type, PyObject *args, PyObject *kwargs) {
    return PyType_Type.tp_call(type, args, kwargs);
}

// The metaclass a class statement with these bases gets from `meta`: the
// most derived of it and the bases' metaclasses, as the class statement
// itself works it out (TypeError "metaclass conflict: ..." when there is
// none). Borrowed, or nullptr with the error set.
inline PyTypeObject *derived_metaclass(PyTypeObject *meta, PyObject *bases) {
    return _PyType_CalculateMetaclass(meta, bases);
}

} // namespace qn::compat
