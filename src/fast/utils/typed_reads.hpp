// Reads of interpreter objects that have a C API of their own, for the
// modules of quillon.fast that would otherwise spell them as attributes.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::fast::utils::typed_reads {

namespace nb = nanobind;

// module.__dict__: a module's own dict, else the instance dict.
inline nb::object namespace_of(nb::handle module) {
    if (PyModule_Check(module.ptr())) return nb::borrow(PyModule_GetDict(module.ptr()));
    PyObject *ns = PyObject_GenericGetDict(module.ptr(), nullptr); // new reference
    if (!ns) throw nb::python_error();
    return nb::steal(ns);
}

// type(value).__name__.
inline nb::object class_name_of(nb::handle value) {
    PyObject *name = PyType_GetName(Py_TYPE(value.ptr())); // new reference
    if (!name) throw nb::python_error();
    return nb::steal(name);
}

// sys.<name>, borrowed; RuntimeError when sys has lost it.
inline nb::handle sys_value(const char *name) {
    PyObject *v = PySys_GetObject(name); // borrowed
    if (!v) {
        PyErr_Format(PyExc_RuntimeError, "lost sys.%s", name);
        throw nb::python_error();
    }
    return v;
}

} // namespace quillon::fast::utils::typed_reads
