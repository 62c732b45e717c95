// The syntax-tree classes and fields the reload engine reads: the classes of
// `ast` kept once, and one reader per field, so that the kinds test and walk
// statements through named C++ functions instead of spelling out look-ups.
#pragma once

#include <nanobind/nanobind.h>

#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/pyattr.hpp"

#include <utility>

namespace quillon::tarvine::reload_engine::engine_ast {

namespace nb = nanobind;

// The classes of `ast` as the runtime first had them (borrowed: the kept
// module holds them for the process).
struct Classes {
    nb::handle Name, Tuple, List, Assign, AnnAssign, AugAssign, FunctionDef, AsyncFunctionDef, ClassDef, Lambda,
        Call, Constant, Pass, Module, ImportFrom, Expr, stmt, excepthandler, match_case, arg, arguments, Load,
        Store, Return, Starred, expr, Dict, If, Yield, YieldFrom;
};

// Filled on the first use, with the GIL held (the module is kept, so no
// import runs here).
inline const Classes &classes() {
    static Classes *kept = nullptr;
    if (kept) return *kept;
    nb::module_ ast = qn::kept_module("ast");
    auto *c = new Classes();
    const std::pair<nb::handle Classes::*, const char *> rows[] = {
        {&Classes::Name, "Name"},           {&Classes::Tuple, "Tuple"},
        {&Classes::List, "List"},           {&Classes::Assign, "Assign"},
        {&Classes::AnnAssign, "AnnAssign"}, {&Classes::AugAssign, "AugAssign"},
        {&Classes::FunctionDef, "FunctionDef"}, {&Classes::AsyncFunctionDef, "AsyncFunctionDef"},
        {&Classes::ClassDef, "ClassDef"},   {&Classes::Lambda, "Lambda"},
        {&Classes::Call, "Call"},           {&Classes::Constant, "Constant"},
        {&Classes::Pass, "Pass"},           {&Classes::Module, "Module"},
        {&Classes::ImportFrom, "ImportFrom"}, {&Classes::Expr, "Expr"},
        {&Classes::stmt, "stmt"},           {&Classes::excepthandler, "excepthandler"},
        {&Classes::match_case, "match_case"}, {&Classes::arg, "arg"},
        {&Classes::arguments, "arguments"}, {&Classes::Load, "Load"},
        {&Classes::Store, "Store"},         {&Classes::Return, "Return"},
        {&Classes::Starred, "Starred"},     {&Classes::expr, "expr"},
        {&Classes::Dict, "Dict"},           {&Classes::If, "If"},
        {&Classes::Yield, "Yield"},         {&Classes::YieldFrom, "YieldFrom"},
    };
    // The kept module holds each class for the process: borrowed is enough.
    for (const auto &[member, name] : rows) c->*member = ast.attr(qn::interned(name));
    kept = c;
    return *kept;
}

inline bool is_a(nb::handle node, nb::handle cls) {
    int r = PyObject_IsInstance(node.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The fields, read as `node.<field>` reads them.
inline nb::object body(nb::handle node) { return node.attr(qn::name<"body">()); }
inline nb::object name(nb::handle node) { return node.attr(qn::name<"name">()); }
inline nb::object id(nb::handle node) { return node.attr(qn::name<"id">()); }
inline nb::object targets(nb::handle node) { return node.attr(qn::name<"targets">()); }
inline nb::object target(nb::handle node) { return node.attr(qn::name<"target">()); }
inline nb::object value(nb::handle node) { return node.attr(qn::name<"value">()); }
inline nb::object elts(nb::handle node) { return node.attr(qn::name<"elts">()); }
inline nb::object bases(nb::handle node) { return node.attr(qn::name<"bases">()); }
inline nb::object keywords(nb::handle node) { return node.attr(qn::name<"keywords">()); }
inline nb::object arg(nb::handle node) { return node.attr(qn::name<"arg">()); }
inline nb::object annotation(nb::handle node) { return node.attr(qn::name<"annotation">()); }
inline nb::object decorator_list(nb::handle node) { return node.attr(qn::name<"decorator_list">()); }
inline nb::object lineno(nb::handle node) { return node.attr(qn::name<"lineno">()); }
inline nb::object col_offset(nb::handle node) { return node.attr(qn::name<"col_offset">()); }
inline nb::object keys(nb::handle node) { return node.attr(qn::name<"keys">()); }
inline nb::object values(nb::handle node) { return node.attr(qn::name<"values">()); }
inline nb::object module(nb::handle node) { return node.attr(qn::name<"module">()); }
inline nb::object names(nb::handle node) { return node.attr(qn::name<"names">()); }

// ast.copy_location(node, like) and ast.walk(node).
inline void copy_location(nb::handle node, nb::handle like) {
    qn::kept_module("ast").attr(qn::name<"copy_location">())(node, like);
}
inline nb::object walk(nb::handle node) { return qn::kept_module("ast").attr(qn::name<"walk">())(node); }

// ast.unparse(node), the source text of a node.
inline nb::str unparse(nb::handle node) { return nb::str(qn::kept_module("ast").attr(qn::name<"unparse">())(node)); }

// copy.copy and copy.deepcopy of a node (a statement made over, the live one left as it is).
inline nb::object copy_of(nb::handle node) { return qn::kept_module("copy").attr(qn::name<"copy">())(node); }
inline nb::object deep_copy_of(nb::handle node) {
    return qn::kept_module("copy").attr(qn::name<"deepcopy">())(node);
}

} // namespace quillon::tarvine::reload_engine::engine_ast
