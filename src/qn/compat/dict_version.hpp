// Dict version tags and attribute lookups without errors (CPython 3.11).
#pragma once

#include <nanobind/nanobind.h>
#include <cstdint>

namespace qn::compat {

// A dict's version tag: changes whenever the dict is modified, so an
// unchanged tag means unchanged contents (ma_version_tag; 3.11 only, gone
// from later versions' API).
inline uint64_t dict_version(PyObject *dict) {
    _Py_COMP_DIAG_PUSH
    _Py_COMP_DIAG_IGNORE_DEPR_DECLS
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
    _Py_COMP_DIAG_POP
}

// Generic attribute lookup that answers NULL without raising when the
// attribute is missing (an AttributeError costs far more than the lookup).
// New reference.
inline PyObject *generic_getattr_or_null(PyObject *obj, PyObject *name) {
    return _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
}

} // namespace qn::compat
