// Type attribute lookup and version tags (CPython 3.11).
//
// _PyType_Lookup walks the MRO through the interpreter's method cache and
// gives the type a version tag if it has none; the tag changes whenever the
// type or one of its bases is modified, so (type, tag) identifies what a
// lookup on that type answers.
#pragma once

#include <Python.h>

namespace qn::compat {

// The attribute `name` as found on `type`'s MRO, without descriptors
// applied; nullptr when absent. Borrowed.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) {
    return _PyType_Lookup(type, name); // borrowed
}

// The type's current version tag, 0 when it has no valid one (then nothing
// may be cached for it).
inline unsigned int type_version(PyTypeObject *type) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
    return type->tp_version_tag;
}

} // namespace qn::compat

namespace qn::compat {

// A heap type's own namespace dict (tp_dict), borrowed.
inline PyObject *type_dict(PyTypeObject *type) { return type->tp_dict; }

// Whether `descr` is a method descriptor made from `def`; its class goes to
// `*owner` (borrowed).
inline bool is_method_descr_of(PyObject *descr, const PyMethodDef *def, PyTypeObject **owner) {
    if (Py_TYPE(descr) != &PyMethodDescr_Type) return false;
    auto *d = reinterpret_cast<PyMethodDescrObject *>(descr);
    if (d->d_method != def) return false;
    *owner = PyDescr_TYPE(d);
    return true;
}

// The method table entry behind a method descriptor, nullptr for anything
// else; its class goes to `*owner` (borrowed).
inline const PyMethodDef *method_descr_def(PyObject *descr, PyTypeObject **owner) {
    if (Py_TYPE(descr) != &PyMethodDescr_Type) return nullptr;
    auto *d = reinterpret_cast<PyMethodDescrObject *>(descr);
    *owner = PyDescr_TYPE(d);
    return d->d_method;
}

} // namespace qn::compat
