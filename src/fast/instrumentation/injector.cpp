#include "fast/instrumentation/injector.hpp"

#include "tarvine/builtin_hooks.hpp"

#include "qn/ast_tree.hpp"
#include "qn/context.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/values.hpp"
#include "seams.hpp"

#include <chrono>
#include <cstdio>
#include <string_view>
#include <unordered_map>

namespace quillon::fast::instrumentation::injector {

namespace {

using qn::ast_tree::RecursionGuard;

// Classes of the builtin _ast module, kept for the process (plain types).
struct AstTypes {
    PyObject *function_def = nullptr, *async_function_def = nullptr, *class_def = nullptr, *module = nullptr;
    PyObject *expr = nullptr, *constant = nullptr, *ret = nullptr, *yield = nullptr, *yield_from = nullptr;
    PyObject *lambda = nullptr, *import_from = nullptr, *tuple = nullptr, *stmt = nullptr;
    PyObject *excepthandler = nullptr, *match_case = nullptr;
};
AstTypes g_ast;

const AstTypes &ast() {
    if (g_ast.module) return g_ast;
    qn::ast_tree::init();
    nb::module_ m = qn::import("_ast");
    auto type = [&](const char *name) { return qn::immortal(m.attr(name)).ptr(); };
    AstTypes t;
    t.function_def = type("FunctionDef");
    t.async_function_def = type("AsyncFunctionDef");
    t.class_def = type("ClassDef");
    t.expr = type("Expr");
    t.constant = type("Constant");
    t.ret = type("Return");
    t.yield = type("Yield");
    t.yield_from = type("YieldFrom");
    t.lambda = type("Lambda");
    t.import_from = type("ImportFrom");
    t.tuple = type("Tuple");
    t.stmt = type("stmt");
    t.excepthandler = type("excepthandler");
    t.match_case = type("match_case");
    t.module = type("Module");
    g_ast = t;
    return g_ast;
}

bool is_a(nb::handle node, PyObject *type) { return PyObject_TypeCheck(node.ptr(), reinterpret_cast<PyTypeObject *>(type)); }
bool is_function_def(nb::handle node) { return is_a(node, ast().function_def) || is_a(node, ast().async_function_def); }

nb::list body_of(nb::handle node) { return nb::borrow<nb::list>(nb::getattr(node, qn::name<"body">())); }

long line_of(nb::handle node, nb::handle attr) {
    nb::object v = qn::ast_tree::field_or_empty(node, attr);
    if (!v.is_valid() || v.is_none()) return 0;
    return PyLong_AsLong(v.ptr());
}

// The statements of a template text, parsed as a module.
nb::list parse_body(const std::string &text) {
    PyCompilerFlags flags{PyCF_ONLY_AST, PY_MINOR_VERSION};
    nb::object tree = nb::steal(Py_CompileStringExFlags(text.c_str(), "<template>", Py_file_input, &flags, -1)); // new reference
    if (!tree.is_valid()) throw nb::python_error();
    return body_of(tree);
}

// Gives `node` and everything beneath it the one line `line`. Columns stay as
// parsed, but a range that would run backwards on one line is closed up (the
// compiler refuses it).
// Whether nodes of this kind carry positions (the load/store contexts are
// shared singletons and must never be given any).
bool has_positions(nb::handle node) {
    static std::unordered_map<PyTypeObject *, bool> known; // ast classes live as long as the process
    PyTypeObject *type = Py_TYPE(node.ptr());
    auto found = known.find(type);
    if (found != known.end()) return found->second;
    nb::object attributes = nb::getattr(nb::handle(reinterpret_cast<PyObject *>(type)), "_attributes", nb::tuple());
    int has = PySequence_Contains(attributes.ptr(), qn::name<"lineno">().ptr());
    if (has < 0) throw nb::python_error();
    return known[type] = has == 1;
}

void set_line_numbers(nb::handle node, nb::handle line) {
    RecursionGuard guard(" while setting line numbers");
    if (has_positions(node)) {
        nb::setattr(node, qn::name<"lineno">(), line);
        nb::setattr(node, qn::name<"end_lineno">(), line);
        nb::object col = qn::ast_tree::field_or_empty(node, qn::name<"col_offset">());
        nb::object end_col = qn::ast_tree::field_or_empty(node, qn::name<"end_col_offset">());
        if (col.is_valid() && end_col.is_valid() && !col.is_none() && !end_col.is_none() &&
            PyLong_AsLong(end_col.ptr()) < PyLong_AsLong(col.ptr()))
            nb::setattr(node, qn::name<"end_col_offset">(), col);
    }
    for (nb::handle field : qn::ast_tree::node_fields(node)) {
        nb::object value = qn::ast_tree::field_or_empty(node, field);
        if (!value.is_valid()) continue;
        if (PyList_Check(value.ptr())) {
            for (nb::handle item : nb::borrow<nb::list>(value))
                if (qn::ast_tree::is_node(item.ptr())) set_line_numbers(item, line);
        } else if (qn::ast_tree::is_node(value.ptr())) {
            set_line_numbers(value, line);
        }
    }
}

void set_lines(nb::handle node, long line) { set_line_numbers(node, nb::int_(line)); }
void set_lines_all(nb::handle nodes, long line) {
    nb::object l = nb::int_(line);
    for (nb::handle n : nodes) set_line_numbers(n, l);
}

// The largest line of the user's code inside `node`. A nested definition
// counts with its own lines, not with the template lines it may carry
// already (inner definitions are wrapped first).
long last_line_of(nb::handle node) {
    RecursionGuard guard(" while finding the last line");
    long last = std::max(line_of(node, qn::name<"lineno">()), line_of(node, qn::name<"end_lineno">()));
    for (nb::handle field : qn::ast_tree::node_fields(node)) {
        if (is_function_def(node) && std::string_view(nb::borrow<nb::str>(field).c_str()) == "body") continue;
        nb::object value = qn::ast_tree::field_or_empty(node, field);
        if (!value.is_valid()) continue;
        if (PyList_Check(value.ptr())) {
            for (nb::handle item : nb::borrow<nb::list>(value))
                if (qn::ast_tree::is_node(item.ptr())) last = std::max(last, last_line_of(item));
        } else if (qn::ast_tree::is_node(value.ptr())) {
            last = std::max(last, last_line_of(value));
        }
    }
    return last;
}

bool is_docstring(nb::handle stmt) {
    if (!is_a(stmt, ast().expr)) return false;
    nb::object value = nb::getattr(stmt, qn::name<"value">());
    return is_a(value, ast().constant) && PyUnicode_Check(nb::getattr(value, qn::name<"value">()).ptr());
}

// What the function's own scope yields or returns: nested functions and
// lambdas are other scopes (a yield there does not make this a generator).
struct ScopeExits {
    nb::object last; // the last return statement or yield expression met
    bool yields = false;
};

void scan_scope(nb::handle node, ScopeExits &out, bool root) {
    RecursionGuard guard(" while scanning a function");
    const AstTypes &t = ast();
    bool nested_def = !root && is_function_def(node);
    if (!root && is_a(node, t.lambda)) {
        scan_scope(nb::getattr(node, qn::name<"args">()), out, false);
        return;
    }
    if (is_a(node, t.ret) || is_a(node, t.yield) || is_a(node, t.yield_from)) {
        out.last = nb::borrow(node);
        if (!is_a(node, t.ret)) out.yields = true;
        return; // not inside a return or yield already met
    }
    for (nb::handle field : qn::ast_tree::node_fields(node)) {
        if (nested_def && std::string_view(nb::borrow<nb::str>(field).c_str()) == "body") continue;
        nb::object value = qn::ast_tree::field_or_empty(node, field);
        if (!value.is_valid()) continue;
        if (PyList_Check(value.ptr())) {
            for (nb::handle item : nb::borrow<nb::list>(value))
                if (qn::ast_tree::is_node(item.ptr())) scan_scope(item, out, false);
        } else if (qn::ast_tree::is_node(value.ptr())) {
            scan_scope(value, out, false);
        }
    }
}

std::string hook(const char *constant) {
    for (auto &[c, text] : tarvine::builtin_hooks::kNames)
        if (std::string_view(c) == constant) return std::string("__vd__.") + text;
    throw std::logic_error(std::string("no injected name ") + constant);
}

std::string text_of(nb::handle s) { return nb::borrow<nb::str>(s).c_str(); }

// The positional values and keyword values that a restarted frame hands to
// the reload handler: every parameter, so that the new code gets the call's
// arguments as they stand.
void restart_arguments(nb::handle fn, std::string &positional, std::string &keywords) {
    nb::object args = nb::getattr(fn, qn::name<"args">());
    auto add = [](std::string &out, const std::string &item) {
        if (!out.empty()) out += ", ";
        out += item;
    };
    for (const char *group : {"posonlyargs", "args"})
        for (nb::handle a : nb::borrow<nb::list>(nb::getattr(args, group)))
            add(positional, text_of(nb::getattr(a, qn::name<"arg">())));
    nb::object vararg = nb::getattr(args, "vararg");
    if (!vararg.is_none()) add(positional, "*" + text_of(nb::getattr(vararg, qn::name<"arg">())));
    for (nb::handle a : nb::borrow<nb::list>(nb::getattr(args, "kwonlyargs"))) {
        std::string name = text_of(nb::getattr(a, qn::name<"arg">()));
        add(keywords, "\"" + name + "\": " + name);
    }
    nb::object kwarg = nb::getattr(args, "kwarg");
    if (!kwarg.is_none()) add(keywords, "**" + text_of(nb::getattr(kwarg, qn::name<"arg">())));
}

// `locals()` of the generated code, by a name no user scope can bind.
std::string locals_call() { return std::string("__vd__.") + tarvine::builtin_hooks::kLocals + "()"; }

// The exception wrapper of a body, then its hold loop. An exception the
// runtime does not hold leaves through a bare `raise`, so its traceback is
// the one the plain program shows; no name of the user's scope is bound.
// The escaped exception is the one local the wrapper adds (its type and
// traceback are read from it): every local unbound when the frame context
// takes `locals()` costs that call a failed lookup.
std::string wrapper_text(const std::string &head, long first, long last, const std::string &name) {
    std::string s = std::to_string(first), e = std::to_string(last);
    return "try:\n"
           "    " + head + "\n"
           "except Exception:\n"
           "    __vd_exception__ = " + hook("SYS") + ".exc_info()[1]\n"
           "    if not " + hook("ON_EXCEPTION") + "(" + s + ", " + e + ", \"" + name +
           "\", __vd_exception__, __vd_exception__.__traceback__):\n"
           "        del __vd_exception__\n"
           "        raise\n"
           "if " + locals_call() + ".get(\"__vd_exception__\") is not None:\n"
           "    while True:\n"
           "        " + hook("SLEEP") + "()\n"
           "        if " + hook("IS_EXCEPTION_ACCEPTED") + "(__vd_exception__):\n"
           "            raise __vd_exception__\n";
}

std::string mode_is(const char *mode) {
    return locals_call() + "['" + kModeVar + "'] == '" + mode + "'";
}

// The running Core, as registered in the injected namespace, or None.
nb::object tarvine_core() {
    PyObject *ns = PyDict_GetItemWithError(PyEval_GetBuiltins(), qn::name<"__vd__">().ptr()); // borrowed
    if (!ns) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return nb::getattr(nb::handle(ns), tarvine::builtin_hooks::kCore, nb::none());
}

nb::object logger() { return qn::import("quillon.fast.instrumentation.injector").attr("logger"); }

} // namespace

Passes &passes() {
    static Passes table;
    return table;
}

Injector::Injector(nb::object module_symbol) : module(std::move(module_symbol)) {
    pass_marker = parse_body("__vd_pass__ = True")[0];
}

bool Injector::fast_debugging() {
    if (fast_debugging_) return *fast_debugging_;
    // No Core (an injector used on its own) means no fast debug.
    nb::object core = tarvine_core();
    bool on = false;
    if (!core.is_none()) on = qn::truthy(core.attr("fast_debug").attr("is_debugging"));
    fast_debugging_ = on;
    return on;
}

std::string Injector::path_literal() {
    if (!path_literal_) {
        // Absolute but with links kept, as the loader names the module's code
        // and the registry its file: the hooks then see one path per file.
        nb::object absolute = qn::kept_module("pathlib").attr("Path")(module.attr("path")).attr("absolute")();
        path_literal_ = text_of(nb::repr(nb::str(absolute)));
    }
    return *path_literal_;
}

namespace {
// The collector stays off while a tree is instrumented: the template nodes
// made per definition would otherwise start collections that walk the
// whole (large, acyclic) tree again and again.
struct CollectorPaused {
    int was_enabled = PyGC_Disable();
    ~CollectorPaused() {
        if (was_enabled) PyGC_Enable();
    }
};
} // namespace

nb::object Injector::get_code(nb::handle tree) {
    nb::object fail = nb::getattr(seams::get_config().attr("test_settings"), "fail_injection", nb::none());
    if (qn::truthy(fail)) seams::test_harness().attr("raise_error")("Injection Error");
    CollectorPaused paused;
    nb::object injected = inject(tree);
    nb::object filename = nb::str(module.attr("path"));
    nb::object code;
    qn::with_context(seams::user_code_guard(module.attr("path")), [&] {
        code = qn::import("builtins").attr("compile")(injected, filename, "exec");
    });
    return code;
}

nb::object Injector::inject(nb::handle tree) {
    CollectorPaused paused;
    auto started = std::chrono::steady_clock::now();
    fast_debugging_.reset();
    run_pre_passes(tree);
    // The module first, so the function walk finds the module-level
    // definitions inside the module template's `try`.
    if (is_a(tree, ast().module)) inject_module(tree);
    nb::object result = inject_definitions(tree);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char text[64];
    std::snprintf(text, sizeof text, "Injecting took %.4fs", took);
    logger().attr("debug")(text);
    if (!result.is_valid() || result.is_none()) qn::raise<qn::AssertionError>("instrumenting left no tree");
    return result;
}

nb::object Injector::run_pre_passes(nb::handle tree) {
    nb::object result = nb::borrow(tree);
    if (kFrameScopePass) result = apply_frame_scope_pass(result);
    if (kForLoopPass) result = apply_for_loop_pass(result);
    return result;
}

nb::object apply_frame_scope_pass(nb::handle tree) {
    if (!passes().frame_scope) return nb::borrow(tree);
    nb::object result = passes().frame_scope(tree);
    if (!result.is_valid() || result.is_none()) qn::raise<qn::AssertionError>("the frame-scope pass left no tree");
    return result;
}

nb::object apply_for_loop_pass(nb::handle tree) {
    if (!passes().for_loop) return nb::borrow(tree);
    nb::object result = passes().for_loop(tree);
    if (!result.is_valid() || result.is_none()) qn::raise<qn::AssertionError>("the for-loop pass left no tree");
    return result;
}

nb::object Injector::inject_function(nb::handle function_node) {
    nb::object node = nb::borrow(function_node);
    std::string name = text_of(nb::getattr(node, qn::name<"name">()));
    if (name.rfind("__vd__", 0) == 0) return node;
    if (nb::len(body_of(node)) == 0) return node;
    if (passes().statement_guard) node = passes().statement_guard(module, node, true);
    if (fast_debugging()) {
        nb::object instrumented = tarvine_core().attr("fast_debug").attr("instrument_function")(node, module.attr("path"));
        if (!qn::truthy(instrumented)) return node;
        node = instrumented;
    }
    nb::list body = body_of(node);
    nb::object docstring;
    if (nb::len(body) > 0 && is_docstring(body[0])) {
        docstring = body[0];
        body.attr("pop")(0);
    }
    bool is_coroutine = is_a(node, ast().async_function_def);

    std::string positional, keywords;
    restart_arguments(node, positional, keywords);
    long first = line_of(node, qn::name<"lineno">());
    nb::list decorators = nb::borrow<nb::list>(nb::getattr(node, "decorator_list"));
    if (nb::len(decorators) > 0) first = line_of(decorators[0], qn::name<"lineno">());
    long last = 0;
    for (nb::handle stmt : body) last = std::max(last, last_line_of(stmt));
    if (last == 0) last = first;

    // The dispatch block: the live-frame logic sets the mode and jumps here.
    ScopeExits exits;
    scan_scope(node, exits, true);
    long stubs = 1;
    if (exits.last.is_valid()) {
        nb::object value = nb::getattr(exits.last, qn::name<"value">());
        if (is_a(value, ast().tuple)) stubs = static_cast<long>(nb::len(nb::getattr(value, "elts")));
    }
    std::string keyword = exits.last.is_valid() && !is_a(exits.last, ast().ret) ? "yield" : "return";
    std::string handler = hook(is_coroutine ? "METHOD_FRAME_RELOAD_HANDLER_ASYNC" : "METHOD_FRAME_RELOAD_HANDLER");
    std::string call = handler + "([" + positional + "], {" + keywords + "}, " + locals_call() + ".get('" + kMementosVar + "', []))";
    std::string restart, drop = "        " + keyword + " " + hook("STUB") + "(" + std::to_string(stubs) + ");\n";
    if (exits.yields && is_coroutine) {
        // An async generator cannot return a value: it re-yields the new one's items.
        restart = "        async for __vd_item__ in " + call + ":\n"
                  "            yield __vd_item__\n"
                  "        return\n";
        drop = "        yield " + hook("STUB") + "(" + std::to_string(stubs) + ");\n";
    } else if (exits.yields) {
        restart = "        return (yield from " + call + ")\n";
    } else {
        restart = std::string("        return ") + (is_coroutine ? "await " : "") + " " + call + "\n";
    }
    std::string dispatch = std::string("if '") + kModeVar + "' in " + locals_call() + ":\n"
                           "    if " + mode_is(kRestart) + ":\n" + restart +
                           "    elif " + mode_is(kDrop) + ":\n" + drop;

    if (kPassBeforeReturn && nb::len(body) > 0 && is_a(body[nb::len(body) - 1], ast().ret)) {
        nb::object marker = parse_body("__vd_pass__ = True")[0];
        set_lines(marker, line_of(body[0], qn::name<"lineno">()));
        body.insert(0, marker);
    }

    // One parse for the wrapper and the dispatch block, which comes last.
    nb::list new_body = wrap(body, name, first, last, true, is_coroutine, dispatch);
    set_lines(new_body[nb::len(new_body) - 1], first + kHandlerLineOffset);
    if (docstring.is_valid()) new_body.insert(0, docstring);
    nb::setattr(node, qn::name<"body">(), new_body);
    return node;
}

nb::object Injector::wrap_body(nb::handle body, const std::string &name, long first, long last,
                               bool is_function, bool is_coroutine) {
    if (nb::len(body) == 0) return nb::borrow(body);
    return wrap(body, name, first, last, is_function, is_coroutine, "");
}

nb::list Injector::wrap(nb::handle body_handle, const std::string &name, long first, long last, bool is_function,
                        bool is_coroutine, const std::string &tail) {
    nb::list body = nb::borrow<nb::list>(body_handle);
    if (nb::len(body) == 0) return parse_body(tail);
    long closing_line = last + (kCloseAtNextLine ? 1 : kHandlerLineOffset + 1);
    std::string head = "pass";
    if (is_function)
        head = std::string(is_coroutine ? "async with " : "with ") +
               hook(is_coroutine ? "FRAME_CONTEXT_ASYNC" : "FRAME_CONTEXT") + "(" + path_literal() + ", " +
               std::to_string(first) + ", " + std::to_string(last) + ", '" + name + "', " + locals_call() + "): pass";
    std::string text = wrapper_text(head, first, last, name) + (is_function ? "return\n" : "__vd_pass__ = True\n") + tail;
    nb::list parts = parse_body(text);
    nb::object try_stmt = parts[0], hold = parts[1], closing = parts[2];

    nb::setattr(try_stmt, qn::name<"lineno">(), nb::int_(first));
    nb::setattr(try_stmt, qn::name<"end_lineno">(), nb::int_(closing_line));
    set_lines(closing, closing_line);
    set_lines(hold, first);
    nb::list try_body = body_of(try_stmt);
    if (is_function) {
        nb::object with_stmt = try_body[0];
        set_lines(with_stmt, first);
        nb::setattr(with_stmt, qn::name<"body">(), body);
        nb::setattr(with_stmt, qn::name<"lineno">(), nb::int_(first));
        nb::setattr(with_stmt, qn::name<"end_lineno">(), nb::int_(last));
        body.append(closing);
    } else {
        nb::list statements;
        for (nb::handle s : body) statements.append(s);
        statements.append(closing);
        nb::setattr(try_stmt, qn::name<"body">(), statements);
    }
    nb::list handlers = nb::borrow<nb::list>(nb::getattr(try_stmt, "handlers"));
    set_lines(handlers[0], first);
    nb::list out;
    out.append(try_stmt);
    out.append(hold);
    for (Py_ssize_t i = 3, n = nb::len(parts); i < n; ++i) out.append(parts[i]);
    return out;
}

nb::object Injector::inject_module(nb::handle target_module) {
    nb::object tree = nb::borrow(target_module);
    if (fast_debugging()) {
        nb::object instrumented = tarvine_core().attr("fast_debug").attr("instrument_module")(tree, module.attr("path"));
        if (!qn::truthy(instrumented)) return tree;
        tree = instrumented;
    }
    if (passes().statement_guard) tree = passes().statement_guard(module, tree, false);
    nb::list body = body_of(tree);
    long last = nb::len(body) > 0 ? last_line_of(tree) : 1;

    std::string m = locals_call() + "['" + kModeVar + "']";
    std::string head = std::string("if '") + kModeVar + "' in " + locals_call() + ":\n"
                       "   if " + m + " == '" + kRestart + "':\n"
                       "      __vd_result__ = " + hook("MODULE_FRAME_RELOAD_HANDLER") + "()\n"
                       "      if __vd_result__ is None:\n"
                       "         while True:\n"
                       "            " + hook("SLEEP") + "()\n"
                       "      globals().update(__vd_result__.__dict__)\n"
                       "      " + hook("RETURN_FROM_MODULE") + "()\n"
                       "   elif " + m + " == '" + kDrop + "':\n"
                       "      " + hook("RETURN_FROM_MODULE") + "()\n" +
                       hook("ON_MODULE_FRAME_START") + "(" + path_literal() + ", 0, " + std::to_string(last) + ")\n";
    nb::list head_body = parse_body(head);
    nb::object dispatch = head_body[0], start = head_body[1];

    nb::object docstring;
    if (nb::len(body) > 0 && is_docstring(body[0])) {
        docstring = body[0];
        body.attr("pop")(0);
    }
    nb::list hoisted, rest;
    for (nb::handle stmt : body) {
        bool future = is_a(stmt, ast().import_from) &&
                      nb::getattr(stmt, "module").equal(nb::str("__future__"));
        (future ? hoisted : rest).append(stmt);
    }
    PyList_SetSlice(body.ptr(), 0, PY_SSIZE_T_MAX, nullptr);
    for (nb::handle s : rest) body.append(s);
    nb::object wrapped = wrap_body(body, "None", 1, last);

    hoisted.append(dispatch);
    set_lines_all(hoisted, 1);
    set_lines(start, 1);
    nb::list new_body;
    if (docstring.is_valid()) new_body.append(docstring);
    for (nb::handle s : hoisted) new_body.append(s);
    new_body.append(start);
    if (nb::len(body) > 0)
        for (nb::handle s : wrapped) new_body.append(s);
    PyList_SetSlice(body.ptr(), 0, PY_SSIZE_T_MAX, new_body.ptr());
    return tree;
}

// ---- drivers --------------------------------------------------------------

namespace {

// A definition directly in a function or in a class that stands directly in
// one: wrapped before the enclosing function. Definitions in blocks of
// compound statements inside a function stay plain code.
void visit_direct_definitions(Injector &injector, nb::handle owner);

nb::object visit_function(Injector &injector, nb::handle node) {
    RecursionGuard guard(" while instrumenting functions");
    visit_direct_definitions(injector, node);
    return injector.inject_function(node);
}

void visit_direct_definitions(Injector &injector, nb::handle owner) {
    nb::list body = body_of(owner);
    for (Py_ssize_t i = 0, n = nb::len(body); i < n; ++i) {
        nb::object stmt = body[i];
        if (is_a(stmt, ast().class_def)) visit_direct_definitions(injector, stmt);
        else if (is_function_def(stmt)) body[i] = visit_function(injector, stmt);
    }
}

// Outside every function: every block of every statement, classes at any
// depth, is searched for definitions.
void visit_outside_functions(Injector &injector, nb::handle node) {
    RecursionGuard guard(" while instrumenting functions");
    const AstTypes &t = ast();
    for (nb::handle field : qn::ast_tree::node_fields(node)) {
        nb::object value = qn::ast_tree::field_or_empty(node, field);
        if (!value.is_valid() || !PyList_Check(value.ptr())) continue;
        nb::list items = nb::borrow<nb::list>(value);
        for (Py_ssize_t i = 0, n = nb::len(items); i < n; ++i) {
            nb::object item = items[i];
            if (is_function_def(item)) items[i] = visit_function(injector, item);
            else if (is_a(item, t.stmt) || is_a(item, t.excepthandler) || is_a(item, t.match_case))
                visit_outside_functions(injector, item);
        }
    }
}

} // namespace

nb::object Injector::inject_definitions(nb::handle tree) {
    if (is_function_def(tree)) return visit_function(*this, tree);
    visit_outside_functions(*this, tree);
    return nb::borrow(tree);
}

} // namespace quillon::fast::instrumentation::injector
