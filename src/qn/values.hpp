// Python's own answers about a value, for C++ code: its text as
// format(value, "") gives it, and its truth as `if value:` sees it.
#pragma once

#include <nanobind/nanobind.h>

namespace qn {

namespace nb = nanobind;

inline nb::str format_text(nb::handle value) {
    PyObject *text = PyObject_Format(value.ptr(), nb::str("").ptr());
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

inline bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

} // namespace qn
