// quillon.tarvine.utils.ast_utils: syntax-tree helpers, and running single
// re-parsed statements and expressions in live namespaces.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::utils::ast_utils {

namespace nb = nanobind;

nb::object parse_source(nb::handle source, nb::handle filename, nb::handle mode);
nb::object module_body(nb::handle source);
// The module code of `node` alone (or of a list of statements), compiled under `filename` (with the
// postponed annotations of `from __future__ import annotations` when asked). `instrumented`: the
// node was rewritten by the injector, whose template lines are taken off the code, as the loader
// takes them off.
nb::object compile_statement(nb::handle node, nb::handle filename, bool postpone_annotations,
                             bool instrumented = false);
// Compiles `node` alone under `filename` and runs it untraced; returns the
// code. `instrumented`: as for compile_statement.
nb::object exec_node(nb::handle node, nb::handle filename, nb::handle global_ns,
                     nb::handle local_ns, bool postpone_annotations, bool instrumented = false);
nb::object eval_node(nb::handle node, nb::handle filename, nb::handle global_ns, nb::handle local_ns);
// The last source line a node covers.
nb::object last_line_of(nb::handle node);
// `line` lies within `node`'s lines.
bool node_contains_line(nb::handle line, nb::handle node);

// Keeps the `ast` classes and the module's DottedNameError; called by the face.
void init(nb::handle ast, nb::handle dotted_name_error);

bool is_a(nb::handle obj, nb::handle type);
// "a.b.c" of an Attribute chain ending in a Name; DottedNameError otherwise.
nb::str dotted_name(nb::handle node);
bool is_constant_node(nb::handle node);
// The source text of a constant node.
nb::str constant_source(nb::handle node);
// "Constant" for every constant node class, else the node's class name.
nb::object node_type_name(nb::handle node);
bool is_star_import(nb::handle node);
bool is_docstring(nb::handle node);
nb::object body_start_line(nb::handle function);
// The first Return or Yield below `node` (pre-order) into `found`.
void find_return_or_yield(nb::handle node, nb::object &found);
void find_call(nb::handle node, bool &found);
// Adds `offset` to every line number below `node`.
void shift_lines(nb::handle node, nb::handle offset);
// Applies the decorators written in `decorators_source` to `obj`, innermost first.
nb::object apply_decorator(nb::handle decorators_source, nb::handle obj, nb::handle global_ns,
                           nb::handle local_ns);
// A deep copy of `node` moved by `line_offset` lines (the node itself for 0).
nb::object deepcopy_transform(nb::handle node, nb::handle line_offset);

// The two searches as objects of their own, for callers that keep a finder.
struct ReturnYieldFinder {
    nb::object found = nb::none();
    void visit(nb::handle target) { generic_visit(target); }
    void generic_visit(nb::handle node) { find_return_or_yield(node, found); }
};

struct CallFinder {
    bool found = false;
    void visit(nb::handle node) { find_call(node, found); }
    void generic_visit(nb::handle node);
    void visit_Call(nb::handle) { found = true; }
};

} // namespace quillon::tarvine::utils::ast_utils
