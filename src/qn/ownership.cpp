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
        kept = fresh.ptr();
    }
    if (PyList_Append(kept, value.ptr()) < 0) throw nb::python_error();
    return value;
}

} // namespace qn
