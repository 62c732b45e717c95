// Field annotations and factories of the code model's records: the builtin
// types, as the builder's annotation functions hand them out.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::code_model::record_types {

namespace nb = nanobind;

inline nb::object of(PyTypeObject *type) { return nb::borrow(reinterpret_cast<PyObject *>(type)); }
inline nb::object int_type() { return of(&PyLong_Type); }
inline nb::object str_type() { return of(&PyUnicode_Type); }
inline nb::object list_type() { return of(&PyList_Type); }
inline nb::object set_type() { return of(&PySet_Type); }
inline nb::object dict_type() { return of(&PyDict_Type); }

} // namespace quillon::tarvine::code_model::record_types
