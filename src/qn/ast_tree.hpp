// Position-free keys and structural equality of syntax trees, shared by both
// extensions (the symbol model compares nodes per symbol, the instrumentation
// keys statements): one C++ walk over the C API, no Python call per node.
//
// Call qn::ast_tree::init() from the init of every module that uses these
// (it imports `ast` once and keeps its classes).
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace qn::ast_tree {

namespace nb = nanobind;

// Imports `ast` and keeps the classes the walks test against. Idempotent.
void init();

// The class ast.AST, borrowed (valid once init() ran).
PyObject *ast_type();
PyObject *constant_type();
inline bool is_node(PyObject *v) {
    // Names, numbers and None, most of what a tree holds, need no class walk.
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || v == Py_None) return false;
    return PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject *>(ast_type()));
}

// The key of a node, a list of nodes or any other value: nested tuples of
// the node's attribute values (positions, "ctx" and "parent" left out) with
// the class name last. A constant's value is keyed with its type, so that
// 1, 1.0, True and 1+0j give different keys.
nb::object node_key(nb::handle node, bool keep_lines = false);

// Structural equality of two nodes, lists or sets of nodes, ignoring
// positions and load/store context. Constants of different types differ.
// Raises AssertionError when the values reached are not nodes.
bool ast_equal(nb::handle a, nb::handle b);
// The same, leaving out of every list of either tree the nodes of the
// classes `left_out` (and so everything inside them).
bool ast_equal_without(nb::handle a, nb::handle b, std::initializer_list<nb::handle> left_out);

// Whether `v` is a node of the parser's own classes (those of the module
// `ast`): a subclass written elsewhere may define anything.
bool is_parser_node(PyObject *v);

// Reads `node._fields`, refusing what is not a tuple of names (TypeError).
nb::tuple node_fields(nb::handle node);

// The field `name` of `node`, or an empty object when the node lacks it
// (AttributeError is swallowed, every other error propagates). For nodes of
// the parser's classes and an interned name, the instance dict read in
// place: what the attribute look-up would give, without one per field.
nb::object field_or_empty(nb::handle node, nb::handle name);

// node.<name> = value; for the parser's classes and an interned name, stored
// in the instance dict as the attribute assignment would.
void set_field(nb::handle node, nb::handle name, nb::handle value);

// The instance dict of a node of the parser's classes when it holds just
// `fields` then `attributes` (tuples of names), in that order, each read as
// the attribute look-up would: a dict that copying may take as it is.
// Borrowed, or nullptr for any other node.
PyObject *plain_fields_dict(nb::handle node, nb::handle fields, nb::handle attributes);

// A new node of the class of `node` with no field set, as the class called
// with no arguments makes it.
nb::object new_node_like(nb::handle node);

// Guards one level of a recursive walk (RecursionError instead of a crash).
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

} // namespace qn::ast_tree
