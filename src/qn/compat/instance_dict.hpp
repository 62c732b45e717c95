// The __dict__ of an instance of a plain Python class (an ast node), for hot
// walks that read many attributes: a dict lookup instead of a full attribute
// lookup. Borrowed, or null when the object keeps no dict.
#pragma once

#include <nanobind/nanobind.h>

namespace qn::compat {

inline PyObject *instance_dict(PyObject *obj) {
    PyObject **slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr; // borrowed
}

// Whether `obj`'s own attribute dictionary (if it has one) holds `name`.
inline bool instance_has(PyObject *obj, PyObject *name) {
    PyObject *dict = instance_dict(obj); // borrowed
    if (!dict) return false;
    PyObject *v = PyDict_GetItemWithError(dict, name); // borrowed
    if (!v && PyErr_Occurred()) throw nanobind::python_error();
    return v != nullptr;
}

} // namespace qn::compat
