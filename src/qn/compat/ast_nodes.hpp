// Syntax-tree nodes as CPython 3.11 makes them, for code that writes trees
// out and builds them again the way a parse would.
#pragma once

#include <nanobind/nanobind.h>

namespace qn::compat {

// Whether `text` (a str) is interned, as the parser leaves identifiers.
inline bool is_interned(PyObject *text) { return PyUnicode_CHECK_INTERNED(text) != 0; }

// The parser shares one instance of each load/store/delete context among
// every tree it makes; these are those instances, taken from the trees of
// the two smallest statements that hold all three. New references (the
// interpreter keeps them for the process anyway).
struct SharedContexts {
    PyObject *load, *store, *del;
};
inline SharedContexts find_shared_contexts() {
        auto parsed = [](const char *text) {
            PyCompilerFlags flags{PyCF_ONLY_AST, PY_MINOR_VERSION};
            nanobind::object tree =
                nanobind::steal(Py_CompileStringExFlags(text, "<contexts>", Py_file_input, &flags, -1));
            if (!tree.is_valid()) throw nanobind::python_error();
            return nanobind::object(tree.attr("body")[0]);
        };
        nanobind::object assign = parsed("x = x"), remove = parsed("del x");
        auto ctx = [](nanobind::handle name) { return nanobind::object(name.attr("ctx")).release().ptr(); };
        return SharedContexts{ctx(assign.attr("value")), ctx(nanobind::object(assign.attr("targets")[0])),
                              ctx(nanobind::object(remove.attr("targets")[0]))};
}

} // namespace qn::compat
