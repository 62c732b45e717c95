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

inline PyObject *require_text(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "a str is needed, not %s", Py_TYPE(text.ptr())->tp_name);
        throw nb::python_error();
    }
    return text.ptr();
}

inline nb::object substring(PyObject *text, Py_ssize_t start, Py_ssize_t stop) {
    PyObject *r = PyUnicode_Substring(text, start, stop); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// text.strip(chars) (white space as str methods see it when `chars` is
// null; else those ASCII characters).
inline nb::object stripped(nb::handle text, const char *chars = nullptr) {
    PyObject *t = require_text(text);
    int kind = PyUnicode_KIND(t);
    const void *data = PyUnicode_DATA(t);
    auto strips = [&](Py_UCS4 c) {
        if (!chars) return Py_UNICODE_ISSPACE(c) != 0;
        if (c == 0 || c >= 128) return false;
        for (const char *p = chars; *p; ++p)
            if (static_cast<Py_UCS4>(static_cast<unsigned char>(*p)) == c) return true;
        return false;
    };
    Py_ssize_t start = 0, stop = PyUnicode_GET_LENGTH(t);
    while (start < stop && strips(PyUnicode_READ(kind, data, start))) ++start;
    while (stop > start && strips(PyUnicode_READ(kind, data, stop - 1))) --stop;
    return substring(t, start, stop);
}

// text.rpartition(separator)[2]: what follows the last `separator`, or all of it.
inline nb::object after_last(nb::handle text, Py_UCS4 separator) {
    PyObject *t = require_text(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    Py_ssize_t at = PyUnicode_FindChar(t, separator, 0, n, -1);
    if (at == -2) throw nb::python_error();
    return substring(t, at + 1, n);
}

} // namespace quillon::fast::utils::typed_reads
