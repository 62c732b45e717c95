// Whether the interpreter is finalizing (CPython 3.11: _Py_IsFinalizing;
// Py_IsFinalizing from 3.13).
#pragma once

#include <nanobind/nanobind.h>

namespace qn::compat {

inline bool interpreter_finalizing() { return _Py_IsFinalizing() != 0; }

} // namespace qn::compat
