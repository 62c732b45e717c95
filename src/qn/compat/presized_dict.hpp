// A dict made with room for its entries (CPython 3.11): filling it does not
// resize it on the way.
#pragma once

#include <Python.h>

namespace qn::compat {

// New reference.
inline PyObject *presized_dict(Py_ssize_t entries) { return _PyDict_NewPresized(entries); }

} // namespace qn::compat
