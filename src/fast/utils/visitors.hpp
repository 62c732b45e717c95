// quillon.fast.utils.ast_utils (named visitors.hpp: quillon.tarvine.utils.ast_utils
// has the ast_utils.hpp): the bases every syntax-tree analyser and
// rewrite pass derives from, and the stamping of one line onto a tree.
//
// FastNodeVisitor, FastNodeTransformer and LineNumberSetter are Python
// classes (analysers subclass them); their methods are the C++ functions
// below. Dispatch is by name ("visit_" + the node's class name) as Python
// sees it; when the method found is one of the bases' defaults, the walk
// stays in C++ instead of calling back through the interpreter.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::fast::utils::ast_utils {

namespace nb = nanobind;

// Which base a default method belongs to.
enum class Base { Visitor, Transformer, LineSetter };

// Keeps the interned names the dispatch uses. Called by the module's init.
void init();

// FastNodeVisitor, which the module's init makes (and hands over here).
void set_visitor_class(nb::handle cls);
nb::handle visitor_class();

// Records the bases' default visit_<Class> functions, so the dispatch can
// tell a default from a subclass's override. (Their generic_visit is the
// builder's member, which qn::record::Override tells apart.)
void register_default_visit(nb::handle fn, Base base);

// visit(node) of all three bases: the method named after the node's class,
// else generic_visit; returns its result.
nb::object visit(nb::handle self, nb::handle node);

// The most derived generic_visit of `self`, called on `node`.
nb::object call_generic_visit(nb::handle self, nb::handle node);

// The bases' own generic_visit bodies.
void visitor_generic_visit(nb::handle self, nb::handle node);
nb::object transformer_generic_visit(nb::handle self, nb::handle node);
// The setter stamps every node of the tree except those the parser shares
// between trees (contexts and operators).
nb::object line_setter_generic_visit(nb::handle self, nb::handle node);

// Sets node.lineno, then node.end_lineno, to `start_line` (an int).
void set_node_lines(nb::handle node, nb::handle start_line);

// Refuses what is not an int with TypeError.
void require_int(nb::handle value, const char *what);

} // namespace quillon::fast::utils::ast_utils
