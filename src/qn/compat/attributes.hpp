// Attribute look-ups that may miss, without making the AttributeError a
// miss would raise (the interpreter's own way, as hasattr and getattr with a
// default take it): for hot paths that mostly miss.
#pragma once

#include <nanobind/nanobind.h>

namespace qn::compat {

// obj.<name>, or an empty object when there is none; other errors raise.
inline nanobind::object optional_attr(nanobind::handle obj, nanobind::handle name) {
    PyObject *result = nullptr; // new reference when found
    if (_PyObject_LookupAttr(obj.ptr(), name.ptr(), &result) < 0) throw nanobind::python_error();
    return nanobind::steal(result);
}

} // namespace qn::compat
