// Python's own answers about a value, for C++ code: its text as
// format(value, "") gives it, its truth as `if value:` sees it, and calls of
// its methods.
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

// obj.name() and obj.name(arg), called the way Python calls a method (no
// bound method is made); `name` is an interned str (qn::name<"x">()).
inline nb::object call_method(nb::handle obj, nb::handle name) {
    PyObject *r = PyObject_CallMethodNoArgs(obj.ptr(), name.ptr()); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
inline nb::object call_method(nb::handle obj, nb::handle name, nb::handle arg) {
    PyObject *r = PyObject_CallMethodOneArg(obj.ptr(), name.ptr(), arg.ptr()); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// fn(self, *args, **kwargs): a subclass's method handing its own arguments
// on to a base class's, unchanged.
inline nb::object call_with_self(nb::handle fn, nb::handle self, nb::handle args, nb::handle kwargs) {
    Py_ssize_t count = PyTuple_GET_SIZE(args.ptr());
    nb::object call_args = nb::steal(PyTuple_New(count + 1));
    if (!call_args.is_valid()) throw nb::python_error();
    PyTuple_SET_ITEM(call_args.ptr(), 0, nb::borrow(self).release().ptr());
    for (Py_ssize_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(call_args.ptr(), i + 1, nb::borrow(PyTuple_GET_ITEM(args.ptr(), i)).release().ptr());
    nb::object result = nb::steal(PyObject_Call(fn.ptr(), call_args.ptr(), kwargs.ptr()));
    if (!result.is_valid()) throw nb::python_error();
    return result;
}

} // namespace qn
