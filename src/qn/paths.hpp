// pathlib paths as the runtime reads them on its per-import roads: the
// class it makes its paths of, and a path's text without running pathlib's
// Python code where the path has made it already.
#pragma once

#include <nanobind/nanobind.h>

#include "qn/compat/library_internals.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"

namespace qn {

namespace nb = nanobind;

// pathlib.PosixPath, of the pathlib the runtime keeps (which holds it).
// Not a guarded static: looking it up may run Python code, and another
// thread must not wait on the guard meanwhile holding the GIL.
inline nb::handle posix_path_type() {
    static PyObject *type = nullptr;
    if (!type) type = kept_module("pathlib").attr(name<"PosixPath">()).ptr();
    return type;
}

// os.fspath(path) (str or bytes): a PosixPath's text read from where pathlib
// keeps it once made, else through the path's __fspath__.
inline nb::object fs_path(nb::handle path) {
    if (!PyUnicode_Check(path.ptr()))
        if (PyObject *text = compat::posix_path_text(path, posix_path_type())) return nb::borrow(text);
    PyObject *fs = PyOS_FSPath(path.ptr()); // new reference
    if (!fs) throw nb::python_error();
    return nb::steal(fs);
}

} // namespace qn
