// Parts of exception objects on CPython 3.11, read without attribute
// look-ups: a user's exception class may define __getattr__ or properties,
// and the runtime must not run the user's code when it only asks what an
// exception is.
#pragma once

#include <Python.h>

namespace qn::compat {

// The exception's own attribute dict, made when it has none; borrowed.
inline PyObject *exception_dict(PyObject *exc) {
    auto *base = reinterpret_cast<PyBaseExceptionObject *>(exc);
    if (!base->dict) base->dict = PyDict_New();
    return base->dict;
}

// The value under `name` in the exception's own dict, or null (borrowed);
// never raises.
inline PyObject *exception_own_attribute(PyObject *exc, PyObject *name) {
    PyObject *dict = reinterpret_cast<PyBaseExceptionObject *>(exc)->dict; // borrowed
    if (!dict) return nullptr;
    PyObject *value = PyDict_GetItemWithError(dict, name); // borrowed
    if (!value) PyErr_Clear();
    return value;
}

// The exceptions an exception group holds (a tuple), borrowed; null for an
// exception that is not a group.
inline PyObject *group_members(PyObject *exc) {
    if (!PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject *>(PyExc_BaseExceptionGroup))) return nullptr;
    return reinterpret_cast<PyBaseExceptionGroupObject *>(exc)->excs;
}

} // namespace qn::compat
