// Syntax-tree nodes as CPython 3.11 makes them, for code that writes trees
// out and builds them again the way a parse would.
#pragma once

#include <nanobind/nanobind.h>

namespace qn::compat {

// Whether `text` (a str) is interned, as the parser leaves identifiers.
inline bool is_interned(PyObject *text) { return PyUnicode_CHECK_INTERNED(text) != 0; }

} // namespace qn::compat
