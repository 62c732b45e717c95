/*
 * Ties object lifetimes to owners the garbage collector can see: a value goes into a list inside a
 * module's dict, and callables are rebuilt as Python methods whose references get traversed.
 * Failures surface as nb::python_error.
 */
#include "qn/ownership.hpp"

#include "qn/names.hpp"

namespace qn {

nb::handle keep(nb::handle module, nb::handle value) {
    PyObject *dict = PyModule_GetDict(module.ptr()); // borrowed
    if (!dict) throw nb::python_error();
    PyObject *kept = PyDict_GetItemWithError(dict, name<"__qn_kept__">().ptr()); // borrowed
    if (!kept) {
        if (PyErr_Occurred()) throw nb::python_error();
        nb::list fresh;
        if (PyDict_SetItem(dict, name<"__qn_kept__">().ptr(), fresh.ptr()) < 0) throw nb::python_error();
        // The dict now holds its own reference, so the list outlives `fresh`, which ends with this
        // block.
        kept = fresh.ptr();
    }
    if (PyList_Append(kept, value.ptr()) < 0) throw nb::python_error();
    return value;
}

nb::object method_of(nb::handle obj, const char *name) {
    nb::object bound = nb::getattr(obj, name);
    if (PyObject_GC_IsTracked(bound.ptr()) || PyMethod_Check(bound.ptr())) return bound;
    PyObject *self = PyObject_GetAttr(bound.ptr(), qn::name<"__self__">().ptr()); // new reference
    PyObject *func = self ? PyObject_GetAttr(bound.ptr(), qn::name<"__func__">().ptr()) : nullptr; // new reference
    nb::object owner = nb::steal(self), function = nb::steal(func);
    // A builtin without `__func__`, or one bound to something other than `obj`, cannot be rebuilt
    // here; the failed lookup's error must be cleared before a normal return.
    if (!func || !owner.is(obj)) {
        PyErr_Clear();
        return bound;
    }
    PyObject *method = PyMethod_New(function.ptr(), obj.ptr()); // new reference
    if (!method) throw nb::python_error();
    return nb::steal(method);
}

nb::object bind_args(nb::handle fn, nb::tuple args) {
    PyObject *method = PyMethod_New(fn.ptr(), args.ptr()); // new reference
    if (!method) throw nb::python_error();
    return nb::steal(method);
}

} // namespace qn
