// Python's own answers about a value, for C++ code: its text as
// format(value, "") gives it, its truth as `if value:` sees it, and calls of
// its methods.
#pragma once

#include <nanobind/nanobind.h>

#include "qn/compat/type_version.hpp"

#include <string>

namespace qn {

namespace nb = nanobind;

inline nb::str format_text(nb::handle value) {
    PyObject *text = PyObject_Format(value.ptr(), nb::str("").ptr());
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

// A str's own characters as UTF-8 (a subclass's __str__ is not asked);
// text a str cannot encode (a lone surrogate) raises UnicodeEncodeError.
inline std::string utf8(nb::handle text) {
    Py_ssize_t size = 0;
    const char *chars = PyUnicode_AsUTF8AndSize(text.ptr(), &size); // kept by the str
    if (!chars) throw nb::python_error();
    return std::string(chars, static_cast<std::size_t>(size));
}

// str(value) and format(value, ""), as UTF-8.
inline std::string str_utf8(nb::handle value) { return utf8(nb::str(value)); }
inline std::string format_utf8(nb::handle value) { return utf8(format_text(value)); }

inline bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// isinstance(obj, cls) and a == b (identity first, as containers compare).
inline bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
inline bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// mapping[key], or an invalid object when the key is missing. A dict (a
// subclass too) is asked what it holds: a defaultdict's __missing__ would
// add the key being asked about.
inline nb::object item_or_missing(nb::handle mapping, nb::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr()); // borrowed
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    PyObject *r = PyObject_GetItem(mapping.ptr(), key.ptr()); // new reference
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// A class's own namespace dict (what vars(cls) shows through its proxy),
// borrowed.
inline nb::handle own_dict(nb::handle cls) {
    return compat::type_dict(reinterpret_cast<PyTypeObject *>(cls.ptr())); // borrowed
}

// A new dict with mapping's items (dict(mapping)).
inline nb::object dict_copy(nb::handle mapping) {
    PyObject *r = PyDict_Check(mapping.ptr()) ? PyDict_Copy(mapping.ptr()) // new reference
                                              : PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type),
                                                                    mapping.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A new list of iterable's items (list(iterable)).
inline nb::list list_copy(nb::handle iterable) {
    PyObject *r = PySequence_List(iterable.ptr()); // new reference
    if (!r) throw nb::python_error();
    return nb::steal<nb::list>(r);
}

// mapping[key] = value, or (value invalid) del mapping[key], through the
// mapping's own protocol: a dict subclass (an OrderedDict) keeps its own
// bookkeeping only that way.
inline void store_item(nb::handle mapping, nb::handle key, nb::handle value) {
    int r;
    if (PyDict_CheckExact(mapping.ptr()))
        r = value.is_valid() ? PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr())
                             : PyDict_DelItem(mapping.ptr(), key.ptr());
    else
        r = value.is_valid() ? PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr())
                             : PyObject_DelItem(mapping.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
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
