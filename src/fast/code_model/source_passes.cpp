#include "fast/code_model/source_passes.hpp"

#include "fast/utils/ast_utils_rewrite.hpp"
#include "module_names.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/values.hpp"

#include <string>

namespace quillon::fast::code_model::source {

namespace {

using namespace quillon::fast::utils::ast_utils;
using qn::name;

// ---- shared walk -----------------------------------------------------------

// Calls `on` for every statement of type `kind` reachable from `root`
// through statement lists (module, class and function bodies, blocks of
// compound statements), without descending into the statements it hands
// over; `on` may return a replacement, stored in place.
template <typename On>
void walk_statements(nb::handle node, PyObject *kind, PyObject *also, On &&on) {
    rewrite_statements(node, [&](nb::handle statement) -> nb::object {
        if (is_a(statement, kind) || (also && is_a(statement, also))) return on(statement);
        walk_statements(statement, kind, also, on);
        return nb::borrow(statement);
    });
}

template <typename On>
void walk_from(nb::handle root, PyObject *kind, PyObject *also, On &&on) {
    if (is_a(root, kind) || (also && is_a(root, also))) on(root);
    else walk_statements(root, kind, also, on);
}

bool is_docstring(nb::handle statement) {
    if (!is_a(statement, kinds().Expr)) return false;
    nb::object value = field(statement, name<"value">());
    return is_a(value, kinds().Constant) && PyUnicode_Check(field(value, name<"value">()).ptr());
}

std::string hook_text(const char *name) {
    nb::object injected = qn::import(modules::tarvine_builtin_hooks).attr("injected");
    return nb::cast<std::string>(injected.attr("lookup")(name));
}

// ---- super-call pass ---------------------------------------------------------

// A call of locals(), vars() or dir() without arguments: its result would
// list the class cell the pass adds.
bool reads_own_locals(nb::handle function) {
    return any_node(function, [](nb::handle n) {
        if (!is_a(n, kinds().Call) || PyObject_Length(field(n, name<"args">()).ptr()) != 0 ||
            PyObject_Length(field(n, name<"keywords">()).ptr()) != 0)
            return false;
        nb::object fn = field(n, name<"func">());
        if (!is_a(fn, kinds().Name)) return false;
        std::string id = nb::cast<std::string>(field(fn, name<"id">()));
        return id == "locals" || id == "vars" || id == "dir";
    });
}

// Bases whose class machinery drops the class cell (typing.NamedTuple builds
// a new class): a cell there makes the class statement fail.
bool cell_breaks_class(nb::handle class_def) {
    for (nb::handle base : field_list(class_def, name<"bases">())) {
        nb::object text;
        if (is_a(base, kinds().Name)) text = field(base, name<"id">());
        else if (is_a(base, kinds().Attribute)) text = field(base, name<"attr">());
        else continue;
        if (nb::cast<std::string>(text) == "NamedTuple") return true;
    }
    return false;
}

} // namespace

bool SuperFixer::first_time(nb::handle node) {
        if (fixed.count(node.ptr())) return false;
        fixed.insert(node.ptr());
        held.push_back(nb::borrow(node));
        return true;
}

void SuperFixer::fix_method(nb::handle function) {
        if (!first_time(function) || reads_own_locals(function)) return;
        nb::list body = field_list(function, name<"body">());
        nb::object docstring;
        if (body.size() > 0 && is_docstring(body[0])) {
            docstring = body[0];
            if (PySequence_DelItem(body.ptr(), 0) < 0) throw nb::python_error();
        }
        long line = body.size() > 0 ? nb::cast<long>(field(body[0], name<"lineno">()))
                                    : nb::cast<long>(field(function, name<"lineno">())) + 1;
        nb::object statement = parse_statement_at("if False:\n    super()\n", line);
        if (PyList_Insert(body.ptr(), 0, statement.ptr()) < 0) throw nb::python_error();
        if (docstring.is_valid() && PyList_Insert(body.ptr(), 0, docstring.ptr()) < 0) throw nb::python_error();
}

nb::object SuperFixer::visit_class(nb::handle class_def) {
        if (fixed.count(class_def.ptr()) || cell_breaks_class(class_def)) return nb::borrow(class_def);
        first_time(class_def);
        for (nb::handle statement : field_list(class_def, name<"body">()))
            if (is_function_def(statement)) fix_method(statement);
        return nb::borrow(class_def);
}

void SuperFixer::visit(nb::handle tree) {
        walk_from(tree, kinds().ClassDef, nullptr, [this](nb::handle c) { return visit_class(c); });
}

void apply_super_fixer(nb::handle tree) { SuperFixer().visit(tree); }

// ---- object-tracker pass -----------------------------------------------------

namespace {

bool takes_only_instance(nb::handle function) {
    nb::object args = field(function, name<"args">());
    return PyObject_Length(field(args, name<"args">()).ptr()) <= 1 && field(args, name<"vararg">()).is_none() &&
           field(args, name<"kwarg">()).is_none() && PyObject_Length(field(args, name<"defaults">()).ptr()) == 0 &&
           PyObject_Length(field(args, name<"kwonlyargs">()).ptr()) == 0;
}

} // namespace

void add_tracker(nb::handle function, const std::string &hook) {
    nb::object attr = qn::import(modules::tarvine_reload_engine).attr("InitMethod").attr("instances_attr");
    nb::list params = field_list(field(function, "args"), "args");
    if (params.size() == 0) return;
    std::string self = nb::cast<std::string>(field(params[0], "arg"));
    // A call of the C++ registrar: recording costs little per instance, binds
    // no name in the initialiser, holds no instance alive and lets
    // KeyboardInterrupt and SystemExit through.
    std::string text = "try:\n    " + hook + "(" + self + ", " + str_literal(nb::cast<std::string>(nb::str(attr))) +
                       ")\nexcept Exception:\n    pass\n";
    nb::object end = nb::getattr(function, "end_lineno", nb::none());
    long line = (end.is_none() || nb::cast<long>(end) == 0) ? nb::cast<long>(field(function, "lineno"))
                                                              : nb::cast<long>(end);
    nb::object statement = parse_statement_at(text, line);
    field_list(function, "body").append(statement);
}

namespace {

// add_tracker under the runtime's defensive guard: a failure is logged and
// the next initialiser is processed (re-raised in debug and test modes).
void add_tracker_guarded(nb::handle function, const std::string &hook) {
    nb::object guard = qn::import(modules::tarvine_errors).attr("defensive_guard")(nb::arg("log_error") = true);
    guard.attr("__enter__")();
    try {
        add_tracker(function, hook);
    } catch (nb::python_error &e) {
        nb::object suppressed = guard.attr("__exit__")(e.type(), e.value(), e.traceback());
        if (!qn::truthy(suppressed)) throw;
        return;
    }
    guard.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

} // namespace

// A builtins name of its own rather than an attribute of `__vd__`: the
// attribute's method lookup is not specialised by the interpreter and would
// cost more than the recording itself.
std::string tracker_hook_text() { return kTrackObjectHook; }

void apply_object_tracker(nb::handle tree) {
    std::string hook;
    walk_from(tree, kinds().ClassDef, nullptr, [&](nb::handle class_def) {
        for (nb::handle statement : field_list(class_def, name<"body">())) {
            if (!is_a(statement, kinds().FunctionDef)) continue;
            std::string own = nb::cast<std::string>(field(statement, name<"name">()));
            if ((own != "__init__" && own != "__post_init__") || !takes_only_instance(statement)) continue;
            if (hook.empty()) hook = tracker_hook_text();
            add_tracker_guarded(statement, hook);
        }
        return nb::borrow(class_def);
    });
}

// ---- handled-exceptions pass -------------------------------------------------

namespace {

// Expressions that cannot move into a lambda unchanged.
bool needs_own_scope(nb::handle expr) {
    const Kinds &k = kinds();
    return any_node(expr, [&](nb::handle n) {
        return is_a(n, k.Await) || is_a(n, k.Yield) || is_a(n, k.YieldFrom) || is_a(n, k.NamedExpr);
    });
}

} // namespace

HandledExceptions::HandledExceptions() : hook(hook_text("__vd__track_exceptions__")) {}

    // The with item: the hook called with a function that gives the types the
    // handlers catch, evaluated only when the runtime asks (as the handlers
    // themselves are evaluated only when an exception reaches them).
nb::object HandledExceptions::build_track_item(nb::handle try_node) {
        nb::list types;
        for (nb::handle handler : field_list(try_node, "handlers")) {
            nb::object type = field(handler, "type");
            if (type.is_none()) {
                types.append(parse_statement("BaseException\n").attr("value"));
                continue;
            }
            if (needs_own_scope(type)) continue;
            nb::object copy = copy_tree(type);
            if (is_a(copy, kinds().Tuple)) {
                for (nb::handle element : field_list(copy, "elts")) types.append(element);
            } else {
                types.append(copy);
            }
        }
        nb::object call = parse_statement(types.size() ? hook + "(lambda: ())\n" : hook + "()\n").attr("value");
        if (types.size()) nb::setattr(field(field_list(call, "args")[0], "body"), "elts", types);
        nb::object item = nb::steal(PyObject_CallNoArgs(kinds().withitem));
        if (!item.is_valid()) throw nb::python_error();
        nb::setattr(item, "context_expr", call);
        nb::setattr(item, "optional_vars", nb::none());
        stamp_lines(item, nb::cast<long>(field(try_node, "lineno")));
        return item;
}

// The object tracker's own try statement: it catches only what its call
// could raise itself, so it is not a handler the runtime needs to know of,
// and wrapping it would cost every tracked object creation a context.
bool is_tracker_block(nb::handle try_node) {
    nb::list body = field_list(try_node, "body");
    if (body.size() != 1 || !is_a(body[0], kinds().Expr)) return false;
    nb::object call = field(body[0], "value");
    if (!is_a(call, kinds().Call) || !is_a(field(call, "func"), kinds().Name)) return false;
    return nb::cast<std::string>(field(field(call, "func"), "id")) == kTrackObjectHook;
}

nb::object HandledExceptions::visit_try(nb::handle try_node) {
    if (is_tracker_block(try_node)) return nb::borrow(try_node);
        nb::list body = field_list(try_node, "body");
        nb::object with = nb::steal(PyObject_CallNoArgs(kinds().With));
        if (!with.is_valid()) throw nb::python_error();
        nb::list items;
        items.append(build_track_item(try_node));
        nb::setattr(with, "items", items);
        nb::setattr(with, "body", body);
        nb::setattr(with, "type_comment", nb::none());
        nb::setattr(with, "lineno", field(try_node, "lineno"));
        nb::setattr(with, "end_lineno", body.size() ? field(body[body.size() - 1], "lineno") : field(try_node, "lineno"));
        nb::setattr(with, "col_offset", nb::int_(0));
        nb::setattr(with, "end_col_offset", nb::int_(0));
        nb::list wrapped;
        wrapped.append(with);
        nb::setattr(try_node, "body", wrapped);
        return nb::borrow(try_node);
}

void HandledExceptions::visit(nb::handle tree) {
        walk_from(tree, kinds().Try, kinds().TryStar, [this](nb::handle t) { return visit_try(t); });
}

void apply_handled_exceptions(nb::handle tree) { HandledExceptions().visit(tree); }

} // namespace quillon::fast::code_model::source
