// The function kinds: FunctionBase, Function (module functions), nested
// functions and the code containers that reach their closures, lambdas,
// and the code swap they share.
#include "tarvine/reload_engine/member_objects.hpp"
#include "tarvine/reload_engine/engine_ast.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/code_model/change_detection.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/reload_engine/code_functions.hpp"
#include "tarvine/reload_engine/module_objects.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/utils/ast_utils.hpp"
#include "tarvine/utils/code.hpp"
#include "tarvine/utils/console.hpp"
#include "tarvine/utils/tracing.hpp"

#include "qn/ast_tree.hpp"
#include "qn/compat/frame_access.hpp"
#include "qn/compat/instance_dict.hpp"
#include "qn/compat/type_version.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/scope.hpp"
#include "qn/values.hpp"
#include "tarvine/public.hpp"

#include <array>
#include <map>
#include <set>
#include <unordered_set>

namespace quillon::tarvine::reload_engine::member_objects {

namespace sm = code_model::symbol_model;

namespace cd = code_model::change_detection;

namespace mo = module_objects;
namespace compat = qn::compat;

namespace {

using qn::is_instance;
using qn::equal;

const log_manager::ModuleLogger &logger() {
    return log_manager::module_logger(modules::tarvine_reload_engine_member_objects);
}

rec::Override<nb::object(nb::handle, nb::handle, nb::handle, nb::handle)> g_compile_function("compile_function");
rec::Override<nb::object(nb::handle, nb::handle)> g_build_new_function("build_new_function");
rec::Override<nb::object(nb::handle)> g_get_code("get_code");

// The kinds a code object can run as; a live function keeps its kind.
constexpr int kKindFlags = CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR;

nb::object symbol_node_of(nb::handle symbol) { return sm::symbol_node(symbol); }
long start_line(nb::handle symbol) { return sm::start_line_number(symbol); }
nb::object name_of(nb::handle symbol) { return sm::name_of(symbol); }
std::string what_of(nb::handle symbol) { return qn::str_utf8(sm::local_name(symbol)); }

nb::object code_of(nb::handle function) { return nb::borrow(PyFunction_GET_CODE(function.ptr())); }

bool is_def(nb::handle node) {
    return is_instance(node, engine_ast::classes().FunctionDef) || is_instance(node, engine_ast::classes().AsyncFunctionDef);
}

nb::object module_namespace(nb::handle obj) { return ro::get_namespace(ro::object_kernel(obj).module); }

nb::object code_map(nb::handle obj) { return mo::module_kernel(ro::object_kernel(obj).module).code_functions; }

// Whether `symbol` is the one its parent lists under its key. A later
// definition of a name sits in the first one's list instead; a definition
// in a block of the module's body (`if`, `try`, `with`) is listed nowhere.
bool listed_by_parent(nb::handle symbol) {
    nb::object parent = sm::parent_of(symbol);
    if (parent.is_none()) return true;
    nb::object children = sm::children_of(parent);
    if (!PyDict_Check(children.ptr())) return true;
    PyObject *first = PyDict_GetItemWithError(children.ptr(), sm::key_of(symbol).ptr()); // borrowed
    if (!first && PyErr_Occurred()) throw nb::python_error();
    return first == symbol.ptr();
}

// The __wrapped__ (or __func__) of a wrapper, or an invalid object. A
// failing read is a wrapper without one: whatever a program's object
// raises must not stop the search.
nb::object wrapped_of(nb::handle obj) {
    for (PyObject *name : {qn::name<"__wrapped__">().ptr(), qn::name<"__func__">().ptr()}) {
        PyObject *r = PyObject_GetAttr(obj.ptr(), name); // new reference
        if (r) return nb::steal(r);
        if (PyErr_ExceptionMatches(PyExc_BaseException) && !PyErr_ExceptionMatches(PyExc_Exception))
            throw nb::python_error(); // KeyboardInterrupt and the like pass
        PyErr_Clear();
    }
    return nb::object();
}

// Calls `visit` on `value` and on what it leads to, breadth first and each
// once: the __wrapped__ (or __func__) of a wrapper, the callables a
// function's closure holds (a plain closure decorator keeps the function it
// wraps there, and says nothing of it), the functions an object's own
// attributes hold. `visit` answers true to stop the walk.
template <class Visit>
bool reach(nb::handle value, Visit &&visit) {
    std::vector<nb::object> queue{nb::borrow(value)};
    std::unordered_set<PyObject *> seen;
    for (size_t i = 0; i < queue.size() && seen.size() < 256; ++i) {
        nb::object cur = queue[i];
        if (!cur.is_valid() || cur.is_none() || !seen.insert(cur.ptr()).second) continue;
        if (visit(cur)) return true;
        nb::object next = wrapped_of(cur);
        if (next.is_valid()) queue.push_back(std::move(next));
        if (!PyFunction_Check(cur.ptr())) {
            // An object that holds the function as an attribute (a command
            // or route object a decorator made); read without running code.
            PyObject *d = PyType_Check(cur.ptr()) ? nullptr : compat::instance_dict(cur.ptr()); // borrowed
            if (d && PyDict_Check(d)) {
                Py_ssize_t pos = 0;
                PyObject *key, *held; // borrowed
                while (PyDict_Next(d, &pos, &key, &held))
                    if (PyFunction_Check(held)) queue.push_back(nb::borrow(held));
            }
            continue;
        }
        PyObject *closure = PyFunction_GET_CLOSURE(cur.ptr()); // borrowed
        if (!closure) continue;
        for (Py_ssize_t c = 0; c < PyTuple_GET_SIZE(closure); ++c) {
            PyObject *held = PyCell_GET(PyTuple_GET_ITEM(closure, c)); // borrowed; may be empty
            if (held && !PyType_Check(held) && PyCallable_Check(held)) queue.push_back(nb::borrow(held));
        }
    }
    return false;
}

// Whether the definition of the kind's symbol made `value`: the live
// function itself, a wrapper leading to it, or a function of its name.
bool made_by_definition(FunctionKernel &o, nb::handle value) {
    nb::object ns = ro::get_namespace(o.module);
    nb::object name = name_of(o.symbol);
    return reach(value, [&](nb::handle cur) {
        if (!o.function.is_none() && cur.is(o.function)) return true;
        return PyFunction_Check(cur.ptr()) && PyFunction_GET_GLOBALS(cur.ptr()) == ns.ptr() &&
               equal(compat::code_name(code_of(cur)), name);
    });
}

// The free variables of a code, as "a, b".
std::string names_text(nb::handle names) {
    std::string out;
    for (nb::handle n : names) out += (out.empty() ? "" : ", ") + qn::str_utf8(n);
    return out.empty() ? "none" : out;
}

// Calls `f` on each node a node's fields hold, in field order.
template <typename F>
void each_child_node(nb::handle node, F &&f) {
    for (nb::handle field : qn::ast_tree::node_fields(node)) {
        nb::object value = qn::ast_tree::field_or_empty(node, field);
        if (!value.is_valid()) continue;
        if (PyList_Check(value.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
                PyObject *item = PyList_GET_ITEM(value.ptr(), i); // borrowed; the list is held
                if (qn::ast_tree::is_node(item)) f(nb::borrow(item));
            }
        } else if (qn::ast_tree::is_node(value.ptr())) {
            f(value);
        }
    }
}

// The node classes the walks below tell apart (the ast module keeps them).
struct AstTypes {
    PyTypeObject *ast_yield, *ast_yield_from, *ast_function_def, *ast_async_function_def, *ast_lambda, *ast_class_def,
        *ast_name;
};

const AstTypes &ast_types() {
    static const AstTypes t = [] {
        nb::object ast = qn::kept_module("ast");
        auto type = [&](const char *name) { return reinterpret_cast<PyTypeObject *>(ast.attr(name).ptr()); };
        return AstTypes{type("Yield"), type("YieldFrom"), type("FunctionDef"), type("AsyncFunctionDef"),
                        type("Lambda"),  type("ClassDef"),  type("Name")};
    }();
    return t;
}

// Whether `node` yields: a yield in its own body, not in a nested scope.
bool yields(nb::handle node) {
    const AstTypes &c = ast_types();
    std::vector<nb::object> stack;
    for (nb::handle stmt : nb::getattr(node, qn::name<"body">())) stack.push_back(nb::borrow(stmt));
    while (!stack.empty()) {
        nb::object n = std::move(stack.back());
        stack.pop_back();
        PyTypeObject *t = Py_TYPE(n.ptr());
        if (t == c.ast_yield || t == c.ast_yield_from) return true;
        if (t == c.ast_function_def || t == c.ast_async_function_def || t == c.ast_lambda || t == c.ast_class_def)
            continue;
        each_child_node(n, [&](nb::object child) { stack.push_back(std::move(child)); });
    }
    return false;
}

// The code kind (the flags of kKindFlags) a def node compiles to.
int kind_of_def(nb::handle node) {
    bool async = is_instance(node, engine_ast::classes().AsyncFunctionDef);
    bool gen = yields(node);
    return async ? (gen ? CO_ASYNC_GENERATOR : CO_COROUTINE) : (gen ? CO_GENERATOR : 0);
}

// The parameters node of a definition: a def's, or a lambda's when the
// symbol's statement binds a lambda; None otherwise.
nb::object arguments_of(nb::handle symbol) {
    nb::object node = symbol_node_of(symbol);
    if (is_def(node)) return nb::getattr(node, qn::name<"args">());
    nb::object value = nb::getattr(node, "value", nb::none());
    if (!value.is_none() && is_instance(value, engine_ast::classes().Lambda)) return nb::getattr(value, qn::name<"args">());
    return nb::none();
}

// The first line a def's code gets: its first decorator's, else its own.
long def_first_line(nb::handle node) {
    nb::object decorators = nb::getattr(node, qn::name<"decorator_list">());
    nb::handle first = PyList_GET_SIZE(decorators.ptr()) > 0 ? nb::handle(PyList_GET_ITEM(decorators.ptr(), 0)) : node;
    return nb::cast<long>(nb::getattr(first, qn::name<"lineno">()));
}

bool same_optional_nodes(nb::handle a, nb::handle b) {
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    return qn::ast_tree::ast_equal(a, b);
}

// Whether two argument lists' default values are written alike.
bool same_argument_defaults(nb::handle a, nb::handle b) {
    if (!qn::ast_tree::ast_equal(nb::getattr(a, qn::name<"defaults">()), nb::getattr(b, qn::name<"defaults">()))) return false;
    nb::list ka = nb::borrow<nb::list>(nb::getattr(a, qn::name<"kw_defaults">())),
             kb = nb::borrow<nb::list>(nb::getattr(b, qn::name<"kw_defaults">()));
    if (nb::len(ka) != nb::len(kb)) return false;
    for (size_t i = 0; i < nb::len(ka); ++i)
        if (!same_optional_nodes(ka[i], kb[i])) return false;
    return true;
}

// Whether the default values of the two definitions are written alike.
bool same_defaults(nb::handle old_symbol, nb::handle new_symbol) {
    nb::object a = arguments_of(old_symbol), b = arguments_of(new_symbol);
    return !a.is_none() && !b.is_none() && same_argument_defaults(a, b);
}

// The names a node's expressions read.
void names_read(nb::handle node, nb::handle into) {
    if (node.is_none()) return;
    std::vector<nb::object> stack{nb::borrow(node)};
    while (!stack.empty()) {
        nb::object n = std::move(stack.back());
        stack.pop_back();
        if (Py_TYPE(n.ptr()) == ast_types().ast_name && PySet_Add(into.ptr(), nb::getattr(n, qn::name<"id">()).ptr()) < 0)
            throw nb::python_error();
        each_child_node(n, [&](nb::object child) { stack.push_back(std::move(child)); });
    }
}

// `code` as a code whose kind keeps the live code's CO_ITERABLE_COROUTINE
// (set on the function by types.coroutine, which the new code did not see).
nb::object keep_iterable_coroutine(nb::handle live_code, nb::handle code) {
    int live = compat::code_flags(live_code), now = compat::code_flags(code);
    if (!(live & CO_ITERABLE_COROUTINE) || (now & CO_ITERABLE_COROUTINE)) return nb::borrow(code);
    nb::dict fields;
    fields["co_flags"] = nb::int_(now | CO_ITERABLE_COROUTINE);
    return utils::code::replace_code_fields(code, fields);
}

// `code` and its nested code with qualified names under `to` where they
// were under `from` (a def rebuilt in a builder is named after it).
nb::object requalified(nb::handle code, const std::string &from, const std::string &to) {
    std::string qualname = qn::str_utf8(compat::code_qualname(compat::as_code(code)));
    nb::tuple consts = nb::borrow<nb::tuple>(compat::code_consts(code));
    nb::list renamed;
    bool changed = false;
    for (nb::handle c : consts) {
        if (PyCode_Check(c.ptr())) {
            nb::object r = requalified(c, from, to);
            changed |= !r.is(c);
            renamed.append(r);
        } else {
            renamed.append(c);
        }
    }
    bool under = qualname.rfind(from, 0) == 0;
    if (!under && !changed) return nb::borrow(code);
    nb::dict fields;
    if (under) fields["co_qualname"] = nb::str((to + qualname.substr(from.size())).c_str());
    if (changed) fields["co_consts"] = nb::tuple(renamed);
    return utils::code::replace_code_fields(code, fields);
}

// A memoising wrapper (functools.lru_cache, cache) around the function
// would go on answering with the other body's results.
void forget_results(FunctionKernel &o) {
    if (o.py_obj.is(o.function) || !wrapped_of(o.py_obj).is(o.function)) return;
    nb::object clear = nb::getattr(o.py_obj, "cache_clear", nb::none());
    if (PyCallable_Check(clear.ptr())) clear();
}

void log_move(nb::handle action) {
    if (!logger().debug_on()) return;
    nb::object s = seams::sanitizer();
    nb::object described;
    if (sanitizing::Sanitizer *typed = sanitizing::shared_typed(s)) described = typed->action(action);
    else described = qn::call_method(s, qn::name<"action">(), action);
    logger().debug(nb::str("Executing action {}").format(described));
}

nb::object make_action(nb::handle obj, PyObject *cls_name, nb::handle new_symbol) {
    return nb::getattr(obj, cls_name)(nb::arg("obj") = obj, nb::arg("new_symbol") = new_symbol);
}

nb::list one(nb::handle action) {
    nb::list out;
    out.append(action);
    return out;
}

} // namespace

// ---- dispatchers

nb::object compile_function(nb::handle obj, nb::handle symbol, nb::handle parent, nb::handle old_function) {
    if (auto *d = g_compile_function.direct(obj)) return d(obj, symbol, parent, old_function);
    return nb::getattr(obj, g_compile_function.name())(symbol, parent, old_function);
}

nb::object build_new_function(nb::handle action, nb::handle old_function) {
    if (auto *d = g_build_new_function.direct(action)) return d(action, old_function);
    return qn::call_method(action, g_build_new_function.name(), old_function);
}

nb::object get_code(nb::handle obj) {
    if (auto *d = g_get_code.direct(obj)) return d(obj);
    return qn::call_method(obj, g_get_code.name());
}

// ---- finding the live function

nb::object find_live_function(nb::handle value, nb::handle name, nb::handle globals_ns, long line, bool exact_line,
                              nb::handle code_functions, nb::handle replaced) {
    auto fits = [&](nb::handle f, bool need_line) {
        if (!PyFunction_Check(f.ptr()) || PyFunction_GET_GLOBALS(f.ptr()) != globals_ns.ptr()) return false;
        if (replaced.is_valid() && f.is(replaced)) return false;
        nb::object code = code_of(f);
        if (!equal(compat::code_name(code), name)) return false;
        return !need_line || compat::code_firstlineno(code) == line;
    };
    // The value and what it wraps (functools.wraps, staticmethod, a bound
    // method, a closure decorator's cells).
    nb::object held;
    reach(value, [&](nb::handle cur) {
        if (!fits(cur, exact_line)) return false;
        held = nb::borrow(cur);
        return true;
    });
    if (held.is_valid()) return held;
    // A decorator that keeps the function out of sight: the code map, filled
    // as modules run and reloads register, then the heap.
    if (code_functions.is_valid() && !code_functions.is_none()) {
        nb::object found = nb::isinstance<code_functions::CodeFunctionMap>(code_functions)
                               ? nb::inst_ptr<code_functions::CodeFunctionMap>(code_functions)->function_at_line(line)
                               : qn::call_method(code_functions, qn::name<"function_at_line">(), nb::int_(line));
        if (!found.is_none() && fits(found, true)) return found;
    }
    nb::object chosen;
    for (const nb::object &f : utils::code::functions_with_globals(globals_ns)) {
        if (!fits(f, true)) continue;
        // A module's own function has its plain name as qualified name.
        if (!chosen.is_valid() || equal(compat::code_qualname(compat::as_code(code_of(f))), name)) chosen = f;
    }
    if (!chosen.is_valid()) return nb::none();
    if (nb::isinstance<code_functions::CodeFunctionMap>(code_functions))
        nb::inst_ptr<code_functions::CodeFunctionMap>(code_functions)->register_function(chosen);
    return chosen;
}

// ---- the code swap

void check_replacement_code(nb::handle live, nb::handle code, const std::string &what) {
    nb::object live_code = code_of(live);
    nb::object held = compat::code_freevars(live_code), wanted = compat::code_freevars(code);
    if (!equal(held, wanted))
        errors::raise_message_error(nb::str(
            ("Could not reload " + what + ": its new code takes the variables (" + names_text(wanted) +
             ") from its enclosing function, while the running function holds (" + names_text(held) +
             "). Call the enclosing function again, or restart the program, to run the new code.")
                .c_str()));
    if ((compat::code_flags(live_code) ^ compat::code_flags(code)) & kKindFlags)
        errors::raise_message_error(nb::str(
            ("Could not reload " + what +
             ": it changed between a plain function, a generator and a coroutine, which the running function "
             "cannot take in place. Restart the program to run the new code.")
                .c_str()));
}

namespace {
// kPatchedAttrs, interned once.
std::array<nb::handle, 4> patched_names() {
    return {qn::name<"__code__">(), qn::name<"__defaults__">(), qn::name<"__kwdefaults__">(), qn::name<"__doc__">()};
}
} // namespace

void take_backup(nb::handle live, nb::handle backup) {
    for (nb::handle key : patched_names())
        if (PyObject_SetItem(backup.ptr(), key.ptr(), nb::getattr(live, key).ptr()) < 0) throw nb::python_error();
}

void restore_backup(nb::handle live, nb::handle backup) {
    for (nb::handle key : patched_names()) {
        PyObject *v = PyDict_GetItemWithError(backup.ptr(), key.ptr()); // borrowed
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        nb::setattr(live, key, v);
    }
}

void patch_function(nb::handle live, const Patch &patch) {
    nb::dict before;
    take_backup(live, before);
    auto undo = qn::on_failure([&] { restore_backup(live, before); });
    // __code__ first: the setter checks the closure and clears the
    // function's specialisations, so warm call sites run the new code.
    nb::setattr(live, qn::name<"__code__">(), patch.code);
    if (patch.defaults_from.is_valid()) {
        nb::setattr(live, qn::name<"__defaults__">(), nb::getattr(patch.defaults_from, qn::name<"__defaults__">()));
        nb::setattr(live, qn::name<"__kwdefaults__">(), nb::getattr(patch.defaults_from, qn::name<"__kwdefaults__">()));
    }
    if (patch.doc_from.is_valid()) nb::setattr(live, qn::name<"__doc__">(), nb::getattr(patch.doc_from, qn::name<"__doc__">()));
    undo.dismiss();
}

nb::object shifted_code(nb::handle code, long delta) {
    if (delta == 0) return nb::borrow(code);
    // The line table counts from the first line, so the first line is all
    // that moves; the codes nested in the constants move with it.
    PyObject *consts = compat::code_consts(code); // borrowed
    Py_ssize_t n = PyTuple_GET_SIZE(consts);
    nb::object moved;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *c = PyTuple_GET_ITEM(consts, i);
        if (!PyCode_Check(c)) continue;
        if (!moved.is_valid()) {
            // A new tuple: a slice of the whole would be the code's own.
            moved = nb::steal(PyTuple_New(n));
            if (!moved.is_valid()) throw nb::python_error();
            for (Py_ssize_t j = 0; j < n; ++j)
                PyTuple_SET_ITEM(moved.ptr(), j, Py_NewRef(PyTuple_GET_ITEM(consts, j)));
        }
        nb::object inner = shifted_code(c, delta);
        Py_SETREF(PyTuple_GET_ITEM(moved.ptr(), i), inner.release().ptr());
    }
    nb::object line = nb::steal(PyLong_FromLong(compat::code_firstlineno(code) + delta));
    if (!line.is_valid()) throw nb::python_error();
    nb::object names = nb::steal(moved.is_valid() ? PyTuple_Pack(2, qn::name<"co_firstlineno">().ptr(),
                                                                 qn::name<"co_consts">().ptr())
                                                  : PyTuple_Pack(1, qn::name<"co_firstlineno">().ptr()));
    if (!names.is_valid()) throw nb::python_error();
    PyObject *args[] = {code.ptr(), line.ptr(), moved.is_valid() ? moved.ptr() : nullptr};
    PyObject *out = PyObject_VectorcallMethod(qn::name<"replace">().ptr(), args, 1, names.ptr());
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

nb::object find_nested_code(nb::handle outer, long line, nb::handle name) {
    nb::tuple consts = nb::borrow<nb::tuple>(compat::code_consts(outer));
    for (nb::handle c : consts) {
        if (!PyCode_Check(c.ptr())) continue;
        if (nb::object inner = find_nested_code(c, line, name); inner.is_valid()) return inner;
        if (equal(compat::code_name(c), name) && (line < 0 || compat::code_firstlineno(c) == line)) return nb::borrow(c);
    }
    return nb::object();
}

// ---- definitions run off the live namespace

nb::object bare_definition(nb::handle node, bool keep_defaults) {
    nb::object ast = qn::kept_module("ast");
    nb::object copy_location = ast.attr("copy_location");
    nb::object args = nb::getattr(node, qn::name<"args">());
    auto bare_arg = [&](nb::handle a) -> nb::object {
        if (a.is_none()) return nb::none();
        nb::object c = engine_ast::classes().arg(nb::arg("arg") = nb::getattr(a, qn::name<"arg">()), nb::arg("annotation") = nb::none());
        copy_location(c, a);
        return c;
    };
    auto bare_args = [&](const char *field) {
        nb::list out;
        for (nb::handle a : nb::getattr(args, field)) out.append(bare_arg(a));
        return out;
    };
    nb::list kwonly = bare_args("kwonlyargs");
    nb::list defaults, kw_defaults;
    if (keep_defaults) {
        for (nb::handle d : nb::getattr(args, "defaults")) defaults.append(d);
        for (nb::handle d : nb::getattr(args, "kw_defaults")) kw_defaults.append(d);
    } else {
        for (size_t i = 0; i < nb::len(kwonly); ++i) kw_defaults.append(nb::none());
    }
    nb::object new_args = engine_ast::classes().arguments(
        nb::arg("posonlyargs") = bare_args("posonlyargs"), nb::arg("args") = bare_args("args"),
        nb::arg("vararg") = bare_arg(nb::getattr(args, "vararg")), nb::arg("kwonlyargs") = kwonly,
        nb::arg("kw_defaults") = kw_defaults, nb::arg("kwarg") = bare_arg(nb::getattr(args, "kwarg")),
        nb::arg("defaults") = defaults);
    nb::list decorators;
    nb::list written = nb::borrow<nb::list>(nb::getattr(node, qn::name<"decorator_list">()));
    if (nb::len(written) > 0) {
        // One identity decorator where the first one was: the code's first
        // line stays the line of the definition's first decorator.
        nb::object parameter = nb::str("__vd_function__");
        nb::object params = engine_ast::classes().arguments(
            nb::arg("posonlyargs") = nb::list(), nb::arg("args") = one(engine_ast::classes().arg(nb::arg("arg") = parameter)),
            nb::arg("vararg") = nb::none(), nb::arg("kwonlyargs") = nb::list(), nb::arg("kw_defaults") = nb::list(),
            nb::arg("kwarg") = nb::none(), nb::arg("defaults") = nb::list());
        nb::object identity = engine_ast::classes().Lambda(
            nb::arg("args") = params, nb::arg("body") = engine_ast::classes().Name(nb::arg("id") = parameter, nb::arg("ctx") = engine_ast::classes().Load()));
        for (nb::handle n : engine_ast::walk(identity)) copy_location(n, written[0]);
        decorators.append(identity);
    }
    nb::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(node.ptr()));
    nb::object copy = cls(nb::arg("name") = nb::getattr(node, qn::name<"name">()), nb::arg("args") = new_args,
                          nb::arg("body") = nb::getattr(node, qn::name<"body">()), nb::arg("decorator_list") = decorators,
                          nb::arg("returns") = nb::none());
    copy_location(copy, node);
    return copy;
}

namespace {

// ---- closures of defs in blocks of a function's body

// The code nested in `code` (nested first, in the order of co_consts), by
// qualified name: a def in a block has no symbol of its own, and its code is
// told from the others by that name and its place among the same-named.
void nested_by_qualname(nb::handle code, std::map<std::string, std::vector<nb::object>> &out) {
    for (nb::handle c : nb::borrow<nb::tuple>(compat::code_consts(code))) {
        if (!PyCode_Check(c.ptr())) continue;
        nested_by_qualname(c, out);
        out[qn::str_utf8(compat::code_qualname(compat::as_code(c)))].push_back(nb::borrow(c));
    }
}

// (name, first line) of the defs below `symbol` that have symbols: their
// closures are reached through their own code containers.
void listed_definitions(nb::handle symbol, std::set<std::pair<std::string, long>> &out) {
    nb::object children = sm::children_of(symbol);
    if (!PyDict_Check(children.ptr())) return;
    for (auto [key, child] : nb::borrow<nb::dict>(children)) {
        std::vector<nb::object> all{nb::borrow(child)};
        for (nb::handle later : sm::ordered_children_of(child)) all.push_back(nb::borrow(later));
        for (const nb::object &c : all) {
            if (is_instance(c, classes().sym_function)) out.insert({qn::str_utf8(name_of(c)), start_line(c)});
            listed_definitions(c, out);
        }
    }
}

// The def and lambda nodes below `node` by (name, first line of their code).
std::map<std::pair<std::string, long>, nb::object> defs_by_name_line(nb::handle node) {
    std::map<std::pair<std::string, long>, nb::object> out;
    const AstTypes &t = ast_types();
    std::vector<nb::object> stack{nb::borrow(node)};
    while (!stack.empty()) {
        nb::object n = std::move(stack.back());
        stack.pop_back();
        PyTypeObject *type = Py_TYPE(n.ptr());
        if (type == t.ast_function_def || type == t.ast_async_function_def)
            out.emplace(std::pair{qn::str_utf8(nb::getattr(n, qn::name<"name">())), def_first_line(n)}, n);
        else if (type == t.ast_lambda)
            out.emplace(std::pair{std::string("<lambda>"), nb::cast<long>(nb::getattr(n, qn::name<"lineno">()))}, n);
        each_child_node(n, [&](nb::object child) { stack.push_back(std::move(child)); });
    }
    return out;
}

// Every name a function's code (nested code included) has as a local, a
// cell or a free variable.
void local_names(nb::handle code, nb::handle into) {
    for (nb::object names : {compat::code_varnames(code), compat::code_cellvars(code), compat::code_freevars(code)})
        for (nb::handle n : names)
            if (PySet_Add(into.ptr(), n.ptr()) < 0) throw nb::python_error();
    for (nb::handle c : nb::borrow<nb::tuple>(compat::code_consts(code)))
        if (PyCode_Check(c.ptr())) local_names(c, into);
}

struct ClosurePatch {
    nb::object function, code, defaults_from;
};

// What the live closures of the defs in blocks of the function's body take
// from its new code `now` (its code was `was`): each closure made from a
// nested code gets the code that sits at that code's place in `now`. Every
// check comes first: a closure that cannot run the new code (other free
// variables, another kind, default values that read the enclosing
// function's variables) fails the update with a message. A closure whose
// def is gone from the new code is told it was not reloaded.
std::vector<ClosurePatch> closure_patches(nb::handle action, FunctionKernel &o, nb::handle was, nb::handle now) {
    FunctionUpdateKernel &k = function_update_kernel(action);
    std::vector<ClosurePatch> out;
    std::map<std::string, std::vector<nb::object>> before, after;
    nested_by_qualname(was, before);
    if (before.empty()) return out;
    nested_by_qualname(now, after);
    // One heap walk, made only when some nested code changed.
    nb::object running;
    auto users_of = [&](nb::handle c) -> nb::object {
        if (!running.is_valid()) running = utils::code::functions_by_code(ro::get_namespace(o.module));
        PyObject *users = PyDict_GetItemWithError(running.ptr(), c.ptr()); // borrowed
        if (!users && PyErr_Occurred()) throw nb::python_error();
        return users && PyObject_Length(users) > 0 ? nb::borrow(users) : nb::object();
    };
    std::set<std::pair<std::string, long>> listed_before, listed_after;
    listed_definitions(o.symbol, listed_before);
    listed_definitions(k.new_symbol, listed_after);
    std::map<std::pair<std::string, long>, nb::object> old_nodes, new_nodes;
    bool nodes_read = false;
    std::string outer = what_of(o.symbol);
    for (auto &[qualname, codes] : before) {
        auto paired = after.find(qualname);
        for (size_t i = 0; i < codes.size(); ++i) {
            nb::handle c = codes[i];
            std::string name = qn::str_utf8(compat::code_name(c));
            if (listed_before.count({name, compat::code_firstlineno(c)})) continue;
            std::string what = outer + "." + name;
            if (paired == after.end() || paired->second.size() != codes.size()) {
                if (!users_of(c).is_valid()) continue;
                utils::console::print_text(nb::str(("Not reloaded: " + what + " (line " +
                                                    std::to_string(compat::code_firstlineno(c)) +
                                                    "): a function it made is still running, and its definition is "
                                                    "no longer where it was. Call " + outer +
                                                    " again, or restart the program, to run the new code.")
                                                       .c_str()));
                continue;
            }
            nb::object fresh = paired->second[i];
            if (listed_after.count({name, compat::code_firstlineno(fresh)})) continue;
            if (!nodes_read) {
                old_nodes = defs_by_name_line(symbol_node_of(o.symbol));
                new_nodes = defs_by_name_line(symbol_node_of(k.new_symbol));
                nodes_read = true;
            }
            auto a = old_nodes.find({name, compat::code_firstlineno(c)});
            auto b = new_nodes.find({name, compat::code_firstlineno(fresh)});
            // The default values are the enclosing code's, not the closure's.
            bool same = a != old_nodes.end() && b != new_nodes.end() &&
                        same_argument_defaults(nb::getattr(a->second, qn::name<"args">()), nb::getattr(b->second, qn::name<"args">()));
            if (same && equal(fresh, c)) continue;
            nb::object users = users_of(c);
            if (!users.is_valid()) continue;
            nb::object defaults;
            if (!same) {
                // New default values: run where the enclosing function's
                // variables are not names, so only when they read none.
                nb::object read = nb::steal(PySet_New(nullptr)), locals = nb::steal(PySet_New(nullptr));
                bool def = b != new_nodes.end() && is_def(b->second);
                if (def) {
                    nb::object args = nb::getattr(b->second, qn::name<"args">());
                    for (nb::handle d : nb::getattr(args, qn::name<"defaults">())) names_read(d, read);
                    for (nb::handle d : nb::getattr(args, qn::name<"kw_defaults">())) names_read(d, read);
                    local_names(now, locals);
                }
                nb::object shared = nb::steal(PyNumber_And(read.ptr(), locals.ptr()));
                if (!shared.is_valid()) throw nb::python_error();
                if (!def || PySet_GET_SIZE(shared.ptr()) > 0)
                    errors::raise_message_error(nb::str(
                        ("Could not reload " + what + ": its default values changed, and a function it made before, "
                         "still running, cannot evaluate them where it was made. Call " + outer +
                         " again, or restart the program, to use them.")
                            .c_str()));
                nb::object names =
                    run_detached(o.module, bare_definition(b->second, true), sm::module_of(k.new_symbol));
                defaults = nb::borrow(names[nb::str(name.c_str())]);
            }
            for (nb::handle f : users) {
                check_replacement_code(f, fresh, what);
                out.push_back({nb::borrow(f), fresh, defaults});
            }
        }
    }
    return out;
}

void patch_closures(nb::handle action, FunctionKernel &o, const std::vector<ClosurePatch> &patches) {
    if (patches.empty()) return;
    FunctionUpdateKernel &k = function_update_kernel(action);
    if (!k.closures.is_valid() || k.closures.is_none()) k.closures = nb::list();
    for (const ClosurePatch &p : patches) {
        nb::dict backup;
        take_backup(p.function, backup);
        patch_function(p.function, {.code = p.code, .defaults_from = p.defaults_from});
        nb::borrow<nb::list>(k.closures).append(nb::make_tuple(p.function, backup));
        register_function(o.module, p.function);
    }
}

void unpatch_closures(nb::handle action, FunctionKernel &o) {
    FunctionUpdateKernel &k = function_update_kernel(action);
    if (!k.closures.is_valid() || k.closures.is_none()) return;
    nb::list done = nb::borrow<nb::list>(k.closures);
    for (size_t i = nb::len(done); i-- > 0;) {
        nb::tuple item = nb::borrow<nb::tuple>(done[i]);
        restore_backup(item[0], item[1]);
        register_function(o.module, item[0]);
    }
    k.closures = nb::none();
}

} // namespace

namespace members {

// ---- FunctionBase

void function_base_post_init(nb::handle self) {
    FunctionKernel &k = function_kernel(self);
    bool lambda = is_instance(k.symbol, classes().sym_lambda);
    nb::object name = lambda ? nb::str("<lambda>") : name_of(k.symbol);
    // A def's function is the one whose code is the definition's: its name
    // and first line. The name alone may be another definition's (one in a
    // block below, which rebound it).
    k.function = find_live_function(k.py_obj, name, module_namespace(self), start_line(k.symbol), !lambda, code_map(self));
}

// The new function, run off the live namespace: decorators are not run
// again (the live function keeps whatever they did), so a registering
// decorator does not register twice; what they returned is not wanted here.
nb::object function_base_compile_function(nb::handle self, nb::handle symbol, nb::handle parent, nb::handle) {
    nb::object node = symbol_node_of(symbol);
    // A lambda's statement may bind other names that this save changed too:
    // it runs once for all of them, as in a fresh run.
    nb::object names =
        is_def(node) ? run_detached(parent, bare_definition(node, true), sm::module_of(symbol))
                     : nb::getattr(run_definitions(parent.is_none() ? nb::handle(ro::object_kernel(self).module) : parent,
                                            symbol, true),
                            qn::name<"variables">());
    PyObject *made = PyDict_GetItemWithError(names.ptr(), name_of(symbol).ptr()); // borrowed
    if (!made && PyErr_Occurred()) throw nb::python_error();
    return made ? nb::borrow(made) : nb::none();
}

nb::object function_base_on_update(nb::handle, nb::handle) { qn::raise<qn::NotImplementedError>(""); }
nb::object function_base_on_add(nb::handle, nb::handle) { return nb::list(); }
nb::object function_base_on_move(nb::handle, nb::handle) { return nb::list(); }
long long function_base_get_priority(nb::handle) { return 10; }

nb::object function_base_get_parent_types(nb::handle) {
    nb::list out;
    out.append(ro::classes().Module);
    return out;
}

bool function_base_matches(nb::handle, nb::handle symbol, nb::handle, nb::handle) {
    return is_instance(symbol, classes().sym_function);
}

nb::object function_base_get_code(nb::handle self) { return nb::getattr(function_kernel(self).function, qn::name<"__code__">()); }

nb::object function_base_to_public(nb::handle self) {
    return ro::members::object_to_public_as(self, public_kinds::public_class("Function"), nb::kwargs());
}

// ---- FunctionBase.Update

void function_update_post_init(nb::handle self) {
    ro::members::action_post_init(self);
    FunctionUpdateKernel &k = function_update_kernel(self);
    ro::ObjectKernel &o = ro::object_kernel(k.obj);
    k.parent = o.parent;
    k.scope = o.parent.is_none() ? o.module : o.parent;
    // A move takes its backup as it runs, and its text, defaults
    // included, is the one the function runs already.
    if (is_move(self)) return;
    FunctionKernel *f = rec::kernel<FunctionKernel>(k.obj);
    if (f && !f->function.is_none()) take_backup(f->function, k.attr_backup);
    // Unchanged default expressions keep the live values (a memo dict
    // keeps its entries); changed ones bring the new values.
    k.defaults_changed = !same_defaults(o.symbol, k.new_symbol);
}

void function_update_execute(nb::handle self) {
    FunctionUpdateKernel &k = function_update_kernel(self);
    FunctionKernel &o = function_kernel(k.obj);
    std::string what = what_of(o.symbol);
    if (o.function.is_none())
        errors::raise_message_error(
            nb::str(("Could not find the running function of " + what + ", so it was not reloaded.").c_str()));
    nb::object live = o.function;
    nb::object replacement = build_new_function(self, live);
    if (!PyFunction_Check(replacement.ptr()))
        errors::raise_message_error(nb::str(("Could not reload " + what + ": its new definition made no function.").c_str()));
    nb::object code = keep_iterable_coroutine(code_of(live), code_of(replacement));
    check_replacement_code(live, code, what);
    std::vector<ClosurePatch> closures = closure_patches(self, o, code_of(live), code);
    take_backup(live, k.attr_backup);
    patch_function(live, {.code = code, .defaults_from = k.defaults_changed ? replacement : nb::object(),
                          .doc_from = replacement});
    k.applied = true;
    register_function(o.module, live);
    patch_closures(self, o, closures);
    forget_results(o);
}

nb::object function_update_build_new_function(nb::handle self, nb::handle old_function) {
    FunctionUpdateKernel &k = function_update_kernel(self);
    return compile_function(k.obj, k.new_symbol, k.parent, old_function);
}

void function_update_rollback(nb::handle self) {
    FunctionUpdateKernel &k = function_update_kernel(self);
    if (!k.applied) return;
    FunctionKernel &o = function_kernel(k.obj);
    unpatch_closures(self, o);
    restore_backup(o.function, k.attr_backup);
    k.applied = false;
    register_function(o.module, o.function);
    forget_results(o);
}

// ---- FunctionBase.DeepUpdate

// The definition (and the later ones of its name) runs again, decorators
// and all; the new object takes the old one's place in its container and,
// when the old one was this definition's own, in every dict that holds it.
void function_deep_update_execute(nb::handle self) {
    ro::ActionKernel &k = ro::action_kernel(self);
    FunctionKernel &o = function_kernel(k.obj);
    nb::object container = o.parent.is_none() ? o.module : o.parent;
    nb::object names = nb::getattr(run_definitions(container, k.new_symbol, true), qn::name<"variables">());
    PyObject *made = PyObject_GetItem(names.ptr(), name_of(o.symbol).ptr()); // new reference
    if (!made) throw nb::python_error();
    nb::object fresh = nb::steal(made);
    if (made_by_definition(o, o.py_obj)) ro::members::deep_update_replace_references(self, o.py_obj, fresh);
    nb::object held = ro::get_namespace(container);
    PyObject *now = PyDict_Check(held.ptr()) ? PyDict_GetItemWithError(held.ptr(), o.key.ptr()) : nullptr; // borrowed
    if (!now && PyErr_Occurred()) throw nb::python_error();
    // A value that is not this definition's (or a holder the redirect could
    // not see) is bound in the container alone.
    if (now != fresh.ptr()) rebind_name(k, fresh);
    // The new function is the latest of its line from now on: the old one
    // may live on (a rollback record holds it) and must not be patched by
    // the next save in its place.
    bool lambda = is_instance(k.new_symbol, classes().sym_lambda);
    nb::object raw = find_live_function(fresh, lambda ? nb::str("<lambda>") : name_of(k.new_symbol),
                                        module_namespace(k.obj), start_line(k.new_symbol), !lambda, nb::none(),
                                        o.function);
    if (!raw.is_none()) register_function(o.module, raw);
}

void function_deep_update_rollback(nb::handle self) {
    unbind_name(ro::action_kernel(self));
    ro::members::deep_update_rollback(self);
}

// ---- Function

namespace {

// Actions for a name defined more than once: each changed def whose
// function still runs gets its code in place; any other change runs all
// the name's definitions again, as a fresh run of the module would.
nb::object redefinition_actions(nb::handle self, nb::handle change) {
    FunctionKernel &o = function_kernel(self);
    nb::object new_symbol = cd::change_kernel(change).new_symbol;
    nb::list olds, news;
    olds.append(o.symbol);
    news.append(new_symbol);
    for (nb::handle s : sm::ordered_children_of(o.symbol)) olds.append(s);
    for (nb::handle s : sm::ordered_children_of(new_symbol)) news.append(s);
    nb::list deep = one(make_action(self, qn::name<"DeepUpdate">().ptr(), new_symbol));
    if (nb::len(olds) != nb::len(news)) return deep;
    nb::list out;
    for (size_t i = 0; i < nb::len(olds); ++i) {
        nb::handle a = olds[i], b = news[i];
        if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return deep;
        bool moved = start_line(a) != start_line(b);
        if (equal(a, b) && !moved) continue;
        if (!is_instance(a, classes().sym_function)) return deep;
        if (!qn::ast_tree::ast_equal(sm::decorators_of(a),
                                     sm::decorators_of(b)))
            return deep;
        nb::object obj = i == 0 ? nb::borrow(self)
                                : ro::kind_create(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))), a,
                                                  o.py_obj, o.parent, o.key);
        nb::object live = function_kernel(obj).function;
        // A definition whose function no longer runs anywhere (a later one
        // of the name replaced it): a fresh run would not show it either.
        if (live.is_none()) continue;
        if ((compat::code_flags(code_of(live)) & kKindFlags) != kind_of_def(symbol_node_of(b))) return deep;
        out.append(make_action(obj, equal(a, b) ? qn::name<"Move">().ptr() : qn::name<"Update">().ptr(), b));
    }
    return out;
}

// Whether the name of `symbol` is bound to the function of another def of
// that name in the module's text: one in a block below rebound it when the
// module ran, and this definition's function is gone. A fresh run of the
// text does the same, so an edit of this one changes nothing that runs.
bool bound_by_another_definition(FunctionKernel &o) {
    nb::object name = name_of(o.symbol);
    nb::object ns = ro::get_namespace(o.module);
    long own = start_line(o.symbol);
    long other = -1;
    reach(o.py_obj, [&](nb::handle cur) {
        if (!PyFunction_Check(cur.ptr()) || PyFunction_GET_GLOBALS(cur.ptr()) != ns.ptr()) return false;
        nb::object code = code_of(cur);
        if (!equal(compat::code_name(code), name) || !equal(compat::code_qualname(compat::as_code(code)), name))
            return false;
        other = compat::code_firstlineno(code);
        return true;
    });
    if (other < 0 || other == own) return false;
    nb::object root = symbol_node_of(sm::module_of(o.symbol));
    const AstTypes &t = ast_types();
    std::vector<nb::object> stack{root};
    while (!stack.empty()) {
        nb::object n = std::move(stack.back());
        stack.pop_back();
        PyTypeObject *type = Py_TYPE(n.ptr());
        if ((type == t.ast_function_def || type == t.ast_async_function_def) &&
            equal(nb::getattr(n, qn::name<"name">()), name) && def_first_line(n) == other)
            return true;
        each_child_node(n, [&](nb::object child) { stack.push_back(std::move(child)); });
    }
    return false;
}

void require_function_symbol(nb::handle symbol) {
    if (!is_instance(symbol, classes().sym_function)) qn::raise_object(qn::AssertionError::type());
}

} // namespace

nb::object function_on_update(nb::handle self, nb::handle change) {
    nb::object new_symbol = cd::change_kernel(change).new_symbol;
    require_function_symbol(new_symbol);
    FunctionKernel &o = function_kernel(self);
    // A definition in a block of the module's body whose function does not
    // run: the block took another way at import (or the program rebound the
    // name), and a fresh run of the new text would not run it either.
    if (o.function.is_none() && !listed_by_parent(o.symbol))
        return one(nb::getattr(self, qn::name<"NotReloaded">())(
            nb::arg("obj") = self, nb::arg("node") = symbol_node_of(new_symbol),
            nb::arg("reason") = nb::str("no running function was made by this definition (the code around it did "
                                        "not run it when the module was imported), so there is nothing to reload")));
    if (defined_again(o.symbol) || defined_again(new_symbol)) return redefinition_actions(self, change);
    if (o.function.is_none() && bound_by_another_definition(o)) return nb::list();
    // The new code goes into the live function unless it cannot: no live
    // function was found, the decorators changed (what they made must be
    // made again), or the code changed its kind (a wrapper chosen for a
    // plain function would not await a coroutine).
    bool in_place = !o.function.is_none() &&
                    qn::ast_tree::ast_equal(sm::decorators_of(new_symbol),
                                            sm::decorators_of(o.symbol)) &&
                    (compat::code_flags(code_of(o.function)) & kKindFlags) == kind_of_def(symbol_node_of(new_symbol));
    return one(make_action(self, in_place ? qn::name<"Update">().ptr() : qn::name<"DeepUpdate">().ptr(), new_symbol));
}

nb::object function_on_move(nb::handle self, nb::handle change) {
    nb::object new_symbol = cd::change_kernel(change).new_symbol;
    require_function_symbol(new_symbol);
    // Each definition of a name defined more than once moves its own code.
    if (defined_again(function_kernel(self).symbol) || defined_again(new_symbol))
        return redefinition_actions(self, change);
    return one(make_action(self, qn::name<"Move">().ptr(), new_symbol));
}

nb::object function_create_child(nb::handle self, nb::handle symbol) {
    if (!is_instance(symbol, classes().sym_function)) return nb::none();
    nb::object code = get_code(self);
    nb::object name = name_of(symbol);
    nb::object nested = find_nested_code(code, start_line(symbol), name);
    if (!nested.is_valid()) nested = find_nested_code(code, -1, name);
    if (!nested.is_valid()) return nb::none();
    return ro::kind_create(classes().CodeContainer, symbol, nested, self, name);
}

nb::object function_full_type_name(nb::handle self) {
    nb::object base = ro::members::object_full_type_name(self);
    if (!sm::is_coroutine(function_kernel(self).symbol)) return base;
    return nb::str(("Async" + qn::str_utf8(base)).c_str());
}

// ---- Function.Move

// The code is moved to the definition's new lines; nothing runs, so the
// defaults and what the decorators did stay as they are. Moving twice to
// the same line is moving once.
void function_move_execute(nb::handle self) {
    FunctionUpdateKernel &k = function_update_kernel(self);
    FunctionKernel &o = function_kernel(k.obj);
    if (o.function.is_none()) return;
    nb::object code = code_of(o.function);
    long delta = start_line(k.new_symbol) - compat::code_firstlineno(code);
    if (delta == 0) return;
    take_backup(o.function, k.attr_backup);
    // Only the code changes: a failed set leaves the function as it was,
    // with no second backup to take for every moved definition.
    nb::setattr(o.function, qn::name<"__code__">(), shifted_code(code, delta));
    k.applied = true;
    register_function(o.module, o.function);
}

void function_move_pre_execute(nb::handle self) { log_move(self); }
void function_move_post_execute(nb::handle) {}

// ---- NestedFunction

void nested_post_init(nb::handle self) {
    FunctionKernel &k = function_kernel(self);
    // The code container hands each closure over as it is.
    k.function = PyFunction_Check(k.py_obj.ptr()) ? k.py_obj : nb::none();
}

// The new def, rebuilt inside a builder that declares the live closure's
// free variables, so that its code takes them from cells again. The
// builder runs in the module (the enclosing function's attributes are not
// names), off the live namespace; neither decorators nor defaults run.
nb::object nested_compile_function(nb::handle self, nb::handle symbol, nb::handle, nb::handle old_function) {
    nb::object node = symbol_node_of(symbol);
    if (!is_def(node)) qn::raise_object(qn::AssertionError::type());
    std::string name = qn::str_utf8(name_of(symbol)), stubs;
    for (nb::handle free : compat::code_freevars(code_of(old_function)))
        stubs += (stubs.empty() ? "" : ";") + qn::str_utf8(free) + "=None";
    std::string source = "\ndef __vd__builder():\n    " + stubs + "\n    def " + name + "():\n        pass\n    return " +
                         name + "\n";
    nb::object builder = nb::borrow(utils::ast_utils::module_body(nb::str(source.c_str()))[0]);
    nb::list body = nb::borrow<nb::list>(nb::getattr(builder, qn::name<"body">()));
    body[nb::len(body) - 2] = bare_definition(node, false);
    nb::object module = ro::object_kernel(self).module;
    nb::object names = run_detached(module, builder, sm::module_of(symbol));
    nb::object make = nb::borrow(names["__vd__builder"]);
    nb::object path = sm::path_of_module(mo::module_kernel(module).symbol);
    nb::object made;
    errors::run_user_code(
        [&] {
            utils::tracing::Suspended untraced;
            made = make();
        },
        path);
    return made;
}

namespace {

// A rebuilt def reads as globals the names its closure has no cell for; a
// name that is a variable of the enclosing function would be read from the
// module instead.
void check_reads_no_enclosing_local(nb::handle code, nb::handle enclosing, const std::string &what) {
    nb::object globals_read = nb::steal(PySet_New(nullptr));
    nb::object instructions = qn::kept_module("dis").attr("get_instructions");
    std::vector<nb::object> codes{nb::borrow(code)};
    while (!codes.empty()) {
        nb::object c = std::move(codes.back());
        codes.pop_back();
        for (nb::handle i : instructions(c))
            if (nb::str(i.attr("opname")).equal(nb::str("LOAD_GLOBAL")) &&
                PySet_Add(globals_read.ptr(), i.attr("argval").ptr()) < 0)
                throw nb::python_error();
        for (nb::handle k : nb::borrow<nb::tuple>(compat::code_consts(c)))
            if (PyCode_Check(k.ptr())) codes.push_back(nb::borrow(k));
    }
    for (nb::object names : {compat::code_varnames(enclosing), compat::code_cellvars(enclosing)})
        for (nb::handle n : names)
            if (PySet_Contains(globals_read.ptr(), n.ptr()) == 1)
                errors::raise_message_error(nb::str(
                    ("Could not reload " + what + ": its new code uses '" + qn::str_utf8(n) +
                     "' of the enclosing function, which the running function holds no cell for. Call the enclosing "
                     "function again, or restart the program, to run the new code.")
                        .c_str()));
}

// The defaults of a nested def whose default expressions changed: they run
// in the module, which is right only when they read nothing of the
// enclosing function's.
nb::object nested_defaults(nb::handle action, FunctionKernel &o) {
    ro::ActionKernel &k = ro::action_kernel(action);
    nb::object node = symbol_node_of(k.new_symbol);
    nb::object read = nb::steal(PySet_New(nullptr));
    nb::object args = nb::getattr(node, qn::name<"args">());
    for (nb::handle d : nb::getattr(args, qn::name<"defaults">())) names_read(d, read);
    for (nb::handle d : nb::getattr(args, qn::name<"kw_defaults">())) names_read(d, read);
    nb::object enclosing = get_code(o.parent);
    for (nb::object names : {compat::code_varnames(enclosing), compat::code_cellvars(enclosing), compat::code_freevars(enclosing)})
        for (nb::handle n : names)
            if (PySet_Contains(read.ptr(), n.ptr()) == 1)
                errors::raise_message_error(nb::str(
                    ("Could not reload " + what_of(o.symbol) + ": its new default values read '" + qn::str_utf8(n) +
                     "' of the enclosing function, which the running function cannot see again. Call the enclosing "
                     "function again, or restart the program, to use them.")
                        .c_str()));
    nb::object names = run_detached(o.module, bare_definition(node, true), sm::module_of(k.new_symbol));
    return nb::borrow(names[name_of(k.new_symbol)]);
}

} // namespace

// Each closure gets the very code object the enclosing function's current
// code holds for the definition, when that is the rebuilt code (so later
// closures and these run one code); otherwise the rebuilt code, named as
// the closure's. Every check comes before the first write.
void nested_update_execute(nb::handle self) {
    FunctionUpdateKernel &k = function_update_kernel(self);
    FunctionKernel &o = function_kernel(k.obj);
    if (o.function.is_none()) return;
    nb::object live = o.function;
    std::string what = what_of(o.symbol);
    nb::object replacement = build_new_function(self, live);
    if (!PyFunction_Check(replacement.ptr()))
        errors::raise_message_error(nb::str(("Could not reload " + what + ": its new definition made no function.").c_str()));
    nb::object code = code_of(replacement);
    nb::object held = code_of(live);
    nb::object name = name_of(k.new_symbol);
    nb::object enclosing = get_code(o.parent);
    nb::object own = find_nested_code(enclosing, start_line(k.new_symbol), name);
    // The enclosing function's new code says which of its variables the
    // definition now takes: a closure made before cannot take others.
    if (own.is_valid()) check_replacement_code(live, own, what);
    else check_reads_no_enclosing_local(code, enclosing, what);
    if (own.is_valid() && equal(own, code)) {
        code = own;
    } else {
        std::string qualname = qn::str_utf8(compat::code_qualname(compat::as_code(held)));
        std::string short_name = qn::str_utf8(name);
        std::string prefix = qualname.size() >= short_name.size() ? qualname.substr(0, qualname.size() - short_name.size()) : "";
        code = requalified(code, "__vd__builder.<locals>.", prefix);
    }
    code = keep_iterable_coroutine(held, code);
    check_replacement_code(live, code, what);
    nb::object defaults = k.defaults_changed ? nested_defaults(self, o) : nb::object();
    take_backup(live, k.attr_backup);
    patch_function(live, {.code = code, .defaults_from = defaults, .doc_from = replacement});
    k.applied = true;
    register_function(o.module, live);
}

// A moved nested def: its closures take the enclosing code's own code for
// the new lines when it is theirs moved, or their code moved.
void nested_move_execute(nb::handle self) {
    FunctionUpdateKernel &k = function_update_kernel(self);
    FunctionKernel &o = function_kernel(k.obj);
    if (o.function.is_none()) return;
    nb::object held = code_of(o.function);
    long line = start_line(k.new_symbol);
    nb::object moved = shifted_code(held, line - compat::code_firstlineno(held));
    nb::object own = find_nested_code(get_code(o.parent), line, name_of(k.new_symbol));
    if (own.is_valid() && equal(own, moved)) moved = own;
    if (moved.is(held)) return;
    take_backup(o.function, k.attr_backup);
    patch_function(o.function, {.code = moved});
    k.applied = true;
    register_function(o.module, o.function);
}

// ---- CodeContainer

void code_container_post_init(nb::handle self) {
    CodeContainerKernel &k = rec::kernel_of<CodeContainerKernel>(self, "code container");
    nb::object found = utils::code::functions_using(get_code(self), module_namespace(self));
    nb::object listed = nb::steal(PySequence_List(found.ptr()));
    if (!listed.is_valid()) throw nb::python_error();
    k.functions = listed;
}

// The definition's code under the parent's current code: by its name and
// first line (a lambda or comprehension on that line is not it), else by
// name alone once the parent's code moved.
nb::object code_container_get_code(nb::handle self) {
    ro::ObjectKernel &k = ro::object_kernel(self);
    nb::object outer = get_code(k.parent);
    long line = start_line(k.symbol);
    nb::object name = name_of(k.symbol);
    nb::object code = find_nested_code(outer, line, name);
    if (!code.is_valid()) code = find_nested_code(outer, -1, name);
    if (!code.is_valid()) qn::raise<qn::RuntimeError>("Could not get code for line {}", line);
    return code;
}

namespace {

nb::object closure_actions(nb::handle self, nb::handle change, PyObject *action_name) {
    CodeContainerKernel &k = rec::kernel_of<CodeContainerKernel>(self, "code container");
    nb::object new_symbol = cd::change_kernel(change).new_symbol;
    nb::list out;
    for (nb::handle f : k.functions) {
        nb::object nested = ro::kind_create(classes().NestedFunction, k.symbol, f, k.parent, f);
        function_kernel(nested).function = nb::borrow(f);
        out.append(make_action(nested, action_name, new_symbol));
    }
    return out;
}

} // namespace

nb::object code_container_on_update(nb::handle self, nb::handle change) {
    return closure_actions(self, change, qn::name<"Update">().ptr());
}

nb::object code_container_on_move(nb::handle self, nb::handle change) {
    require_function_symbol(cd::change_kernel(change).new_symbol);
    return closure_actions(self, change, qn::name<"Move">().ptr());
}

nb::object code_container_get_namespace(nb::handle) { return nb::dict(); }

// A nested definition's container, as a function's: its code is found in
// this code by name and line.
nb::object code_container_create_child(nb::handle self, nb::handle symbol) {
    return function_create_child(self, symbol);
}

// ---- Lambda

nb::object lambda_on_update(nb::handle self, nb::handle change) {
    FunctionKernel &o = function_kernel(self);
    nb::object new_symbol = cd::change_kernel(change).new_symbol;
    if (equal(new_symbol, o.symbol)) return nb::list();
    if (!is_instance(new_symbol, classes().sym_lambda) || !is_instance(o.symbol, classes().sym_lambda))
        qn::raise_object(qn::AssertionError::type());
    bool in_place = !o.function.is_none() && !defined_again(o.symbol) && !defined_again(new_symbol);
    return one(make_action(self, in_place ? qn::name<"Update">().ptr() : qn::name<"DeepUpdate">().ptr(), new_symbol));
}

// A lambda whose statement moved: its code moves by as many lines as the
// statement did (the lambda need not start on the statement's first line).
// One bound by several statements is left to their own runs.
nb::object lambda_on_move(nb::handle self, nb::handle change) {
    FunctionKernel &o = function_kernel(self);
    nb::object new_symbol = cd::change_kernel(change).new_symbol;
    if (o.function.is_none() || !is_instance(new_symbol, classes().sym_lambda) || defined_again(o.symbol) ||
        defined_again(new_symbol))
        return nb::list();
    return one(make_action(self, qn::name<"Move">().ptr(), new_symbol));
}

void lambda_move_execute(nb::handle self) {
    FunctionUpdateKernel &k = function_update_kernel(self);
    FunctionKernel &o = function_kernel(k.obj);
    if (o.function.is_none()) return;
    long delta = start_line(k.new_symbol) - start_line(o.symbol);
    if (delta == 0) return;
    take_backup(o.function, k.attr_backup);
    nb::setattr(o.function, qn::name<"__code__">(), shifted_code(code_of(o.function), delta));
    k.applied = true;
    register_function(o.module, o.function);
}

bool lambda_matches(nb::handle, nb::handle symbol, nb::handle py_obj, nb::handle) {
    if (!is_instance(symbol, classes().sym_lambda)) return false;
    // Found without running the object's attribute hooks.
    PyObject *name = qn::name<"__name__">().ptr();
    if (!compat::type_lookup(Py_TYPE(py_obj.ptr()), name) && !compat::instance_has(py_obj.ptr(), name)) return false;
    if (!PyCallable_Check(py_obj.ptr())) return false;
    nb::object value = nb::getattr(py_obj, nb::handle(name));
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), "<lambda>") == 0;
}

long long lambda_get_priority(nb::handle) { return ro::kind_priority(classes().FunctionBase) + 10; }

nb::object lambda_to_public(nb::handle self) {
    return ro::members::object_to_public_as(self, public_kinds::public_class("Lambda"), nb::kwargs());
}

} // namespace members

} // namespace quillon::tarvine::reload_engine::member_objects
