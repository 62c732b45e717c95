// The __dict__ of an instance of a plain Python class (an ast node), for hot
// walks that read many attributes: a dict lookup instead of a full attribute
// lookup. Borrowed, or null when the object keeps no dict.
#pragma once

#include <Python.h>

namespace qn::compat {

inline PyObject *instance_dict(PyObject *obj) {
    PyObject **slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr; // borrowed
}

} // namespace qn::compat
