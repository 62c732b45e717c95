// Building blocks of the rewrite passes: node kinds, template parsing, line
// stamping, copying and the statement-level walk. Plain C++ over the C API;
// every pass of both extensions' fast side uses the same few.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>

namespace quillon::fast::utils::ast_utils {

namespace nb = nanobind;

// The `ast` classes the passes test against, borrowed from the module
// `ast` (which lives as long as the interpreter).
struct Kinds {
    PyObject *Module, *ClassDef, *FunctionDef, *AsyncFunctionDef, *For, *AsyncFor, *While, *If, *With,
        *AsyncWith, *Try, *TryStar, *Match, *Assign, *AugAssign, *AnnAssign, *Expr, *Constant, *Name, *Attribute,
        *Subscript, *Starred, *Tuple, *List, *Call, *Break, *Lambda, *Await, *Yield, *YieldFrom, *NamedExpr,
        *Global, *Nonlocal, *Store, *stmt, *ExceptHandler, *match_case, *withitem, *ListComp, *SetComp, *DictComp,
        *GeneratorExp;
};

// Imports `ast` and fills the kinds; idempotent. Called by the inits of the
// modules whose passes use them.
void init_rewrite();
const Kinds &kinds();

inline bool is_a(nb::handle node, PyObject *kind) {
    return PyObject_TypeCheck(node.ptr(), reinterpret_cast<PyTypeObject *>(kind));
}
inline bool is_function_def(nb::handle node) {
    return is_a(node, kinds().FunctionDef) || is_a(node, kinds().AsyncFunctionDef);
}

// node.<field>, raising when absent.
nb::object field(nb::handle node, const char *name);
// node.<field> as a list (an absent or None field gives an empty list).
nb::list field_list(nb::handle node, const char *name);
// The same by an interned name (qn::name): the parser's nodes are read in
// their dict.
nb::object field(nb::handle node, nb::handle name);
nb::list field_list(nb::handle node, nb::handle name);

// The statements of the module that `text` (flush left) parses to.
// parse_statement gives the first, a fresh copy each call.
nb::list parse_statements(const std::string &text);
nb::object parse_statement(const std::string &text);
// The expression of parse_statement's statement (`text` is one expression).
nb::object parse_expression(const std::string &text);
// parse_statement then stamp_lines(statement, line), in one walk.
nb::object parse_statement_at(const std::string &text, long line);

// Gives every node of `tree` that has positions lineno = end_lineno = line;
// columns stay, except that an end column before its start column is moved
// up to it (one-line ranges must be ordered for the compiler).
void stamp_lines(nb::handle tree, long line);

// Gives every node of `tree` that has positions no position at all (lines
// and columns -1): the compiler then lets its code take the line of the
// code before it, so it adds no line of its own to what a tracer sees.
void stamp_no_location(nb::handle tree);

// A deep copy of a node tree (nodes are copied, other values shared).
nb::object copy_tree(nb::handle node);

// copy_tree of a tree whose nodes are all the parser's, each dict holding
// only its fields and positions, without copy_tree's checks; with `line`,
// each copied node's own positions are set to it as stamp_lines does.
nb::object copy_plain(PyObject *value, PyObject *line = nullptr);

// Whether anything in `tree` satisfies `pred` (a depth-first search over
// every node, stopping at the first hit).
bool any_node(nb::handle tree, const std::function<bool(nb::handle)> &pred);

// Calls `fn` on each statement list a node holds directly: body, orelse
// and finalbody, and the bodies of its handlers and match cases.
void for_each_body(nb::handle node, const std::function<void(nb::handle list)> &fn);

// Replaces each statement of each list for_each_body finds in `node` by
// what `fn` returns for it (the same object leaves it in place).
template <typename Fn>
void rewrite_statements(nb::handle node, Fn &&fn) {
    for_each_body(node, [&](nb::handle list) {
        PyObject *items = list.ptr();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
            nb::object statement = nb::borrow(PyList_GET_ITEM(items, i));
            nb::object replaced = fn(statement);
            if (!replaced.is(statement) && PyList_SetItem(items, i, replaced.release().ptr()) < 0)
                throw nb::python_error();
        }
    });
}

// Source text of a string literal with the value `text` (repr of a str).
std::string str_literal(const std::string &text);

} // namespace quillon::fast::utils::ast_utils
