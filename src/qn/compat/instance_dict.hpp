// The __dict__ slot of an instance whose type keeps one at a fixed offset
// (nanobind types made with dynamic_attr), for the collector's traverse/clear.
#pragma once

#include <Python.h>

namespace qn::compat {

// The slot holding the instance dict, or nullptr when the type has none at
// a fixed offset. Borrowed.
inline PyObject **instance_dict_slot(PyObject *obj) {
    Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    if (offset <= 0) return nullptr;
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + offset);
}

} // namespace qn::compat
