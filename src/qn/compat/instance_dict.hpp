// The __dict__ of an instance: for hot walks that read many attributes of a
// plain Python object (an ast node), a dict lookup instead of a full
// attribute lookup; and the slot itself, for the collector's traverse/clear
// of nanobind types made with dynamic_attr.
#pragma once

#include <nanobind/nanobind.h>

namespace qn::compat {

// Borrowed, or null when the object keeps no dict.
inline PyObject *instance_dict(PyObject *obj) {
    PyObject **slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr; // borrowed
}

// The slot holding the instance dict, or nullptr when the type has none at
// a fixed offset. Borrowed.
inline PyObject **instance_dict_slot(PyObject *obj) {
    Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    if (offset <= 0) return nullptr;
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + offset);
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
