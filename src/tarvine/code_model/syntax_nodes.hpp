// Reading syntax-tree nodes from the code model's walks: the ast classes they
// test against and a fast attribute read.
#pragma once

#include "qn/compat.hpp"
#include "qn/compat/instance_dict.hpp"

#include <nanobind/nanobind.h>

namespace quillon::tarvine::code_model::syntax_nodes {

namespace nb = nanobind;

// The ast classes, kept for the life of the process.
struct Types {
    PyTypeObject *ast, *stmt, *expr, *call, *name, *constant, *function_def, *async_function_def, *assign, *tuple;
};
inline Types *g_types = nullptr;

// Looks the classes up; called by the init of each module that walks trees
// (an import inside a function-local static's initialiser could deadlock).
inline void init() {
    if (g_types) return;
    nb::module_ ast = nb::module_::import_("ast");
    auto cls = [&](const char *n) { return reinterpret_cast<PyTypeObject *>(nb::object(ast.attr(n)).release().ptr()); };
    g_types = new Types{cls("AST"),  cls("stmt"),     cls("Expr"),        cls("Call"),
                        cls("Name"), cls("Constant"), cls("FunctionDef"), cls("AsyncFunctionDef"),
                        cls("Assign"), cls("Tuple")};
}

inline Types &types() { return *g_types; }

inline bool is(nb::handle obj, PyTypeObject *type) { return PyObject_TypeCheck(obj.ptr(), type); }

// An attribute of a node, or null when it has none (no AttributeError is
// raised and cleared for the many nodes without positions). Node attributes
// live in the instance dict; ast's classes answer None for absent positions.
inline nb::object attr(nb::handle node, nb::handle name) {
    if (PyObject *dict = qn::compat::instance_dict(node.ptr())) {
        PyObject *v = PyDict_GetItemWithError(dict, name.ptr()); // borrowed
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    PyObject *v = qn::compat::generic_getattr_or_null(node.ptr(), name.ptr()); // new reference
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return nb::steal(v);
}

} // namespace quillon::tarvine::code_model::syntax_nodes
