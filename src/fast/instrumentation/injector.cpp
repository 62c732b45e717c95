#include "fast/instrumentation/injector.hpp"

#include "module_names.hpp"
#include "tarvine/builtin_hooks.hpp"

#include "qn/ast_tree.hpp"
#include "qn/compat/code_positions.hpp"
#include "qn/compat/frame_access.hpp"
#include "qn/compat/instance_dict.hpp"
#include "qn/context.hpp"
#include "qn/exceptions.hpp"
#include "qn/gc_pause.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/values.hpp"
#include "seams.hpp"
#include "fast/utils/ast_utils_rewrite.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillon::fast::instrumentation::injector {

namespace {

using qn::ast_tree::RecursionGuard;

// Classes of the builtin _ast module, kept for the process (plain types).
struct AstTypes {
    PyObject *function_def = nullptr, *async_function_def = nullptr, *class_def = nullptr, *module = nullptr;
    PyObject *expr = nullptr, *constant = nullptr, *ret = nullptr, *yield = nullptr, *yield_from = nullptr;
    PyObject *lambda = nullptr, *import_from = nullptr, *tuple = nullptr, *stmt = nullptr;
    PyObject *excepthandler = nullptr, *match_case = nullptr, *name = nullptr, *starred = nullptr, *load = nullptr;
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
    t.name = type("Name");
    t.starred = type("Starred");
    t.load = type("Load");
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

// The per-definition templates are parsed once per process, with these
// names where a definition's own values go, and filled in on a copy.
constexpr const char *kPathSlot = "__vd_t_path__", *kFirstSlot = "__vd_t_first__", *kLastSlot = "__vd_t_last__",
                     *kNameSlot = "__vd_t_name__", *kStubsSlot = "__vd_t_stubs__", *kArgsSlot = "__vd_t_args__",
                     *kKeywordsSlot = "__vd_t_keywords__";

PyObject *g_templates = nullptr; // text -> parsed module body, kept for the process (plain nodes)

// A template node's state is all in its instance dict: the copy gets a new
// dict of the same entries, nodes and lists copied, other values shared.
// Nodes without state (contexts and operators) are shared, as the parser
// shares them.
nb::object copy_template(nb::handle value) {
    if (PyList_Check(value.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(value.ptr());
        nb::object out = nb::steal(PyList_New(n)); // new reference
        if (!out.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < n; ++i)
            PyList_SET_ITEM(out.ptr(), i, copy_template(PyList_GET_ITEM(value.ptr(), i)).release().ptr());
        return out;
    }
    if (!qn::ast_tree::is_node(value.ptr())) return nb::borrow(value);
    PyObject *source = qn::compat::instance_dict(value.ptr()); // borrowed
    if (!source || PyDict_GET_SIZE(source) == 0) return nb::borrow(value);
    RecursionGuard guard(" while copying a template");
    nb::object copy = nb::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))));
    if (!copy.is_valid()) throw nb::python_error();
    PyObject *key, *item; // borrowed
    Py_ssize_t pos = 0;
    while (PyDict_Next(source, &pos, &key, &item))
        if (PyObject_GenericSetAttr(copy.ptr(), key, copy_template(item).ptr()) < 0) throw nb::python_error();
    return copy;
}

nb::list template_body(const std::string &text) {
    if (!g_templates) g_templates = qn::immortal(nb::dict()).ptr();
    nb::str key(text.c_str(), text.size());
    PyObject *cached = PyDict_GetItemWithError(g_templates, key.ptr()); // borrowed
    if (!cached) {
        if (PyErr_Occurred()) throw nb::python_error();
        nb::list parsed = parse_body(text);
        if (PyDict_SetItem(g_templates, key.ptr(), parsed.ptr()) < 0) throw nb::python_error();
        cached = parsed.ptr();
    }
    return nb::borrow<nb::list>(copy_template(nb::handle(cached)));
}

} // namespace

// What a definition puts into the slots of its templates, with the length of
// the text each value stands for.
struct TemplateFill {
    nb::object path, first, last, name, stubs;            // constants
    long path_width = 0, first_width = 0, last_width = 0, name_width = 0, stubs_width = 0;
    std::vector<std::pair<std::string, bool>> positional; // parameter, starred
    std::vector<std::pair<std::string, bool>> keywords;   // parameter, double-starred
};

namespace {

using Fill = TemplateFill;

// A slot's text replaced by the value's: line and columns in the template,
// the replacement's width, and the nodes made for it (placed already).
struct Edit {
    long line, start, end, width;
    std::vector<PyObject *> made; // borrowed: held by the tree
};

long attr_long(nb::handle node, nb::handle name) { return nb::cast<long>(nb::getattr(node, name)); }

nb::object placed_node(PyObject *type, long line, long start, long width, Edit &edit) {
    nb::object node = nb::steal(PyObject_CallNoArgs(type)); // new reference
    if (!node.is_valid()) throw nb::python_error();
    nb::object l = nb::int_(line);
    nb::setattr(node, qn::name<"lineno">(), l);
    nb::setattr(node, qn::name<"end_lineno">(), l);
    nb::setattr(node, qn::name<"col_offset">(), nb::int_(start));
    nb::setattr(node, qn::name<"end_col_offset">(), nb::int_(start + width));
    edit.made.push_back(node.ptr());
    return node;
}

nb::object name_node(const std::string &id, long line, long start, Edit &edit) {
    nb::object node = placed_node(ast().name, line, start, static_cast<long>(id.size()), edit);
    nb::setattr(node, qn::name<"id">(), nb::str(id.c_str(), id.size()));
    nb::setattr(node, qn::name<"ctx">(), nb::steal(PyObject_CallNoArgs(ast().load)));
    return node;
}

nb::object constant_node(nb::handle value, long line, long start, long width, Edit &edit) {
    nb::object node = placed_node(ast().constant, line, start, width, edit);
    nb::setattr(node, qn::name<"value">(), value);
    nb::setattr(node, qn::name<"kind">(), nb::none());
    return node;
}

std::string_view slot_of(nb::handle node) {
    if (!is_a(node, ast().name)) return {};
    std::string_view id = nb::borrow<nb::str>(nb::getattr(node, qn::name<"id">())).c_str();
    return id.rfind("__vd_t_", 0) == 0 ? id : std::string_view();
}

Edit edit_at(nb::handle slot, long before = 0) {
    return Edit{attr_long(slot, qn::name<"lineno">()), attr_long(slot, qn::name<"col_offset">()) - before,
                attr_long(slot, qn::name<"end_col_offset">()), 0, {}};
}

nb::object constant_for(nb::handle slot, const Fill &fill, std::vector<Edit> &edits) {
    std::string_view id = slot_of(slot);
    nb::handle value;
    long width = 0;
    if (id == kPathSlot) value = fill.path, width = fill.path_width;
    else if (id == kFirstSlot) value = fill.first, width = fill.first_width;
    else if (id == kLastSlot) value = fill.last, width = fill.last_width;
    else if (id == kNameSlot) value = fill.name, width = fill.name_width;
    else if (id == kStubsSlot) value = fill.stubs, width = fill.stubs_width;
    else return nb::object();
    Edit edit = edit_at(slot);
    edit.width = width;
    nb::object node = constant_node(value, edit.line, edit.start, width, edit);
    edits.push_back(std::move(edit));
    return node;
}

void fill_slots(nb::handle node, const Fill &fill, std::vector<Edit> &edits) {
    RecursionGuard guard(" while filling a template");
    // Template copies keep their fields in their instance dicts; the walk
    // replaces values of keys already there, which the iteration allows.
    PyObject *dict = qn::compat::instance_dict(node.ptr()); // borrowed
    if (!dict) return;
    PyObject *field_key, *field_value; // borrowed
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &field_key, &field_value)) {
        nb::handle field(field_key);
        nb::object value = nb::borrow(field_value);
        if (PyList_Check(value.ptr())) {
            nb::list items = nb::borrow<nb::list>(value);
            if (nb::len(items) == 1 && slot_of(items[0]) == kArgsSlot) {
                // `[slot]`: the positional parameters, as `[a, *rest]` reads
                Edit edit = edit_at(items[0]);
                long col = edit.start;
                nb::list elements;
                for (auto &[id, starred] : fill.positional) {
                    if (col != edit.start) col += 2; // ", "
                    nb::object element;
                    if (starred) {
                        element = placed_node(ast().starred, edit.line, col, static_cast<long>(id.size()) + 1, edit);
                        nb::setattr(element, qn::name<"value">(), name_node(id, edit.line, col + 1, edit));
                        nb::setattr(element, qn::name<"ctx">(), nb::steal(PyObject_CallNoArgs(ast().load)));
                        col += 1;
                    } else {
                        element = name_node(id, edit.line, col, edit);
                    }
                    col += static_cast<long>(id.size());
                    elements.append(element);
                }
                edit.width = col - edit.start;
                edits.push_back(std::move(edit));
                nb::setattr(node, field, elements);
                continue;
            }
            if (nb::len(items) == 1 && slot_of(items[0]) == kKeywordsSlot) {
                // `{**slot}` (keys [None], values [slot]): the keyword
                // parameters, as `{"a": a, **rest}` reads
                Edit edit = edit_at(items[0], 2);
                long col = edit.start;
                nb::list keys, values;
                for (auto &[id, double_star] : fill.keywords) {
                    if (col != edit.start) col += 2; // ", "
                    long width = static_cast<long>(id.size());
                    if (double_star) {
                        keys.append(nb::none());
                        values.append(name_node(id, edit.line, col + 2, edit));
                        col += 2 + width;
                    } else {
                        keys.append(constant_node(nb::str(id.c_str(), id.size()), edit.line, col, width + 2, edit));
                        values.append(name_node(id, edit.line, col + width + 4, edit));
                        col += 2 * width + 4;
                    }
                }
                edit.width = col - edit.start;
                edits.push_back(std::move(edit));
                nb::setattr(node, qn::name<"keys">(), keys);
                nb::setattr(node, qn::name<"values">(), values);
                return;
            }
            for (Py_ssize_t i = 0, n = nb::len(items); i < n; ++i) {
                nb::object item = items[i];
                if (!qn::ast_tree::is_node(item.ptr())) continue;
                nb::object constant = constant_for(item, fill, edits);
                if (constant.is_valid()) items[i] = constant;
                else fill_slots(item, fill, edits);
            }
        } else if (qn::ast_tree::is_node(value.ptr())) {
            nb::object constant = constant_for(value, fill, edits);
            if (constant.is_valid()) nb::setattr(node, field, constant);
            else fill_slots(value, fill, edits);
        }
    }
}

// The positions of a node, as read and as the edits leave them.
struct Place {
    PyObject *node; // borrowed: held by the tree
    long line, col, end_line, end_col;
};

// The nodes with a position on one of `lines`, read from their instance
// dicts (template copies keep all their state there).
void collect_places(PyObject *node, const std::vector<long> &lines, std::vector<Place> &out) {
    RecursionGuard guard(" while filling a template");
    PyObject *dict = qn::compat::instance_dict(node); // borrowed
    if (!dict) return;
    auto number = [&](nb::handle name, long &into) {
        PyObject *v = PyDict_GetItemWithError(dict, name.ptr()); // borrowed
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        into = PyLong_AsLong(v);
        return true;
    };
    Place p{node, 0, 0, 0, 0};
    if (number(qn::name<"lineno">(), p.line) && number(qn::name<"end_lineno">(), p.end_line) &&
        number(qn::name<"col_offset">(), p.col) && number(qn::name<"end_col_offset">(), p.end_col)) {
        for (long line : lines)
            if (line == p.line || line == p.end_line) {
                out.push_back(p);
                break;
            }
    }
    PyObject *key, *value; // borrowed
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (PyList_Check(value)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
                if (qn::ast_tree::is_node(PyList_GET_ITEM(value, i)))
                    collect_places(PyList_GET_ITEM(value, i), lines, out);
        } else if (qn::ast_tree::is_node(value)) {
            collect_places(value, lines, out);
        }
    }
}

// Fills the slots of a template's statements and moves the columns after
// each slot by the difference in width, so the statements read as if parsed
// from the text with the values written in.
void fill_template(nb::handle parts, const Fill &fill) {
    std::vector<Edit> edits;
    for (nb::handle part : parts) fill_slots(part, fill, edits);
    if (edits.empty()) return;
    std::vector<long> lines;
    for (const Edit &edit : edits) lines.push_back(edit.line);
    std::vector<Place> places;
    for (nb::handle part : parts) collect_places(part.ptr(), lines, places);
    // A column moves by the width differences of the slots before it on its
    // line; the nodes made for a slot move with the slot's start.
    auto shift = [&](long line, long col) {
        long by = 0;
        for (const Edit &edit : edits)
            if (edit.line == line && edit.end <= col) by += edit.width - (edit.end - edit.start);
        return by;
    };
    std::unordered_map<PyObject *, const Edit *> made_by;
    for (const Edit &edit : edits)
        for (PyObject *node : edit.made) made_by[node] = &edit;
    for (Place &p : places) {
        auto made = made_by.find(p.node);
        long col_by, end_by;
        if (made != made_by.end()) {
            col_by = end_by = shift(made->second->line, made->second->start);
        } else {
            col_by = shift(p.line, p.col);
            end_by = shift(p.end_line, p.end_col);
        }
        if (col_by != 0) nb::setattr(nb::handle(p.node), qn::name<"col_offset">(), nb::int_(p.col + col_by));
        if (end_by != 0) nb::setattr(nb::handle(p.node), qn::name<"end_col_offset">(), nb::int_(p.end_col + end_by));
    }
}

// Gives `node` and everything beneath it the one line `line`. Columns stay as
// parsed, but a range that would run backwards on one line is closed up (the
// compiler refuses it).
// Whether nodes of this kind carry positions (the load/store contexts are
// shared singletons and must never be given any).
bool has_positions(nb::handle node) {
    // Each class met is kept alive, so its address is never reused by a
    // class the answer does not hold for (the classes met are the ast ones).
    static std::unordered_map<PyTypeObject *, bool> known;
    PyTypeObject *type = Py_TYPE(node.ptr()); // borrowed
    auto found = known.find(type);
    if (found != known.end()) return found->second;
    nb::handle type_object(reinterpret_cast<PyObject *>(type));
    nb::object attributes = nb::getattr(type_object, "_attributes", nb::tuple());
    int has = PySequence_Contains(attributes.ptr(), qn::name<"lineno">().ptr());
    if (has < 0) throw nb::python_error();
    qn::immortal(nb::borrow(type_object));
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

// The template's own statements carry no position: the compiler gives
// their code the line of the code before it, so a tracer sees the user's
// lines alone, as the plain function makes them.
void unplace(nb::handle node) { fast::utils::ast_utils::stamp_no_location(node); }

// A dispatch block at `line`: its test has no position, so that running
// past it makes no line, while its body holds the line the live-frame logic
// jumps to (with the mode set, as the test asks).
void place_dispatch(nb::handle dispatch, long line) {
    set_lines(dispatch, line);
    nb::object body = nb::getattr(dispatch, qn::name<"body">()), orelse = nb::getattr(dispatch, "orelse");
    nb::setattr(dispatch, qn::name<"body">(), nb::list());
    nb::setattr(dispatch, "orelse", nb::list());
    unplace(dispatch);
    nb::setattr(dispatch, qn::name<"body">(), body);
    nb::setattr(dispatch, "orelse", orelse);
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

// The positional values and keyword values that a restarted frame hands to
// the reload handler: every parameter, so that the new code gets the call's
// arguments as they stand.
void restart_arguments(nb::handle fn, Fill &fill) {
    nb::object args = nb::getattr(fn, qn::name<"args">());
    for (const char *group : {"posonlyargs", "args"})
        for (nb::handle a : nb::borrow<nb::list>(nb::getattr(args, group)))
            fill.positional.emplace_back(qn::utf8(nb::getattr(a, qn::name<"arg">())), false);
    nb::object vararg = nb::getattr(args, "vararg");
    if (!vararg.is_none()) fill.positional.emplace_back(qn::utf8(nb::getattr(vararg, qn::name<"arg">())), true);
    for (nb::handle a : nb::borrow<nb::list>(nb::getattr(args, "kwonlyargs")))
        fill.keywords.emplace_back(qn::utf8(nb::getattr(a, qn::name<"arg">())), false);
    nb::object kwarg = nb::getattr(args, "kwarg");
    if (!kwarg.is_none()) fill.keywords.emplace_back(qn::utf8(nb::getattr(kwarg, qn::name<"arg">())), true);
}

// `locals()` of the generated code, by a name no user scope can bind.
std::string locals_call() { return std::string("__vd__.") + tarvine::builtin_hooks::kLocals + "()"; }

// The exception wrapper of a body, with its hold loop inside the handler.
// An exception the runtime does not hold, or one the user lets go, leaves
// through a bare `raise`, so its traceback is the one the plain program
// shows; no name of the user's scope is bound. The escaped exception is the
// one local the wrapper adds (its type and traceback are read from it):
// every local unbound when the frame context takes `locals()` costs that
// call a failed lookup.
std::string wrapper_text(const std::string &head) {
    std::string s = kFirstSlot, e = kLastSlot;
    return "try:\n"
           "    " + head + "\n"
           "except Exception:\n"
           "    __vd_exception__ = " + hook("SYS") + ".exc_info()[1]\n"
           "    if not " + hook("ON_EXCEPTION") + "(" + s + ", " + e + ", " + kNameSlot +
           ", __vd_exception__, __vd_exception__.__traceback__):\n"
           "        del __vd_exception__\n"
           "        raise\n"
           "    while True:\n"
           "        " + hook("SLEEP") + "()\n"
           "        if " + hook("IS_EXCEPTION_ACCEPTED") + "(__vd_exception__):\n"
           "            del __vd_exception__\n"
           "            raise\n";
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

nb::object logger() { return seams::injector_logger(); }

// The module symbol's file (a symbol of quillon.tarvine's model, read by name).
nb::object path_of(nb::handle module_symbol) { return module_symbol.attr(qn::name<"path">()); }

bool has_dispatch_line(nb::handle code) {
    long dispatch = qn::compat::code_firstlineno(code) + kHandlerLineOffset;
    for (nb::handle entry : code.attr("co_lines")()) {
        nb::handle line = nb::borrow<nb::tuple>(entry)[2];
        if (!line.is_none() && nb::cast<long>(line) == dispatch) return true;
    }
    return false;
}

// Where the compiler still gives the template's code a line, takes it off
// again, so that a tracer sees only the lines of the user's code:
// - the code a template runs before the user's first statement (entering a
//   function's frame context, testing a module's dispatch block) takes the
//   position of the start of the call, the definition's first line (line 0
//   for a module): it gets none;
// - `module`: the module's closing return takes the line of the last
//   statement in the code's layout, which need not be the last one run: it
//   gets none;
// - an await of the template's own (leaving an async frame context) is a
//   loop of its own with no position, after code of the user's line: it
//   takes that line, so resuming it makes no new one.
nb::object settled_positions(nb::handle code, bool module) {
    nb::list positions = qn::compat::unit_positions(code);
    std::vector<int> ops = qn::compat::unit_opcodes(code);
    size_t n = std::min(ops.size(), static_cast<size_t>(nb::len(positions)));
    bool changed = false;
    nb::object none = nb::make_tuple(nb::none(), nb::none(), nb::none(), nb::none());
    auto clear = [&](size_t i) {
        if (nb::borrow<nb::tuple>(positions[i])[0].is_none()) return;
        positions[i] = none;
        changed = true;
    };
    size_t resume = 0;
    while (resume < n && ops[resume] != qn::compat::kResume) ++resume;
    if (resume < n) {
        nb::object start = positions[resume];
        for (size_t i = resume + 1; i < n && nb::object(positions[i]).equal(start); ++i) clear(i);
    }
    if (module && n >= 2 && ops[n - 1] == qn::compat::kReturnValue && ops[n - 2] == qn::compat::kLoadConst) {
        clear(n - 2);
        clear(n - 1);
    }
    for (size_t i = 1; i < n; ++i) {
        if (ops[i] != qn::compat::kSend || !nb::borrow<nb::tuple>(positions[i])[0].is_none()) continue;
        nb::object before = positions[i - 1];
        if (nb::borrow<nb::tuple>(before)[0].is_none()) continue;
        for (size_t j = i; j < n && nb::borrow<nb::tuple>(positions[j])[0].is_none() &&
                           (ops[j] == qn::compat::kSend || ops[j] == qn::compat::kYieldValue ||
                            ops[j] == qn::compat::kResume || ops[j] == qn::compat::kJumpBackwardNoInterrupt);
             ++j) {
            positions[j] = before;
            changed = true;
        }
    }
    return changed ? qn::compat::with_unit_positions(code, positions) : nb::borrow(code);
}

// The same through the code's nested code objects: each instrumented
// function (one with a dispatch line) is settled; `module` for the module's
// own code when its template was applied.
nb::object settle_lines(nb::handle code, bool module) {
    RecursionGuard guard(" while placing lines");
    nb::tuple consts = nb::borrow<nb::tuple>(qn::compat::code_consts(code));
    nb::list settled;
    bool changed = false;
    for (nb::handle c : consts) {
        nb::object now = qn::compat::is_code(c) ? settle_lines(c, false) : nb::borrow(c);
        changed = changed || !now.is(c);
        settled.append(now);
    }
    nb::object result = changed ? nb::object(code.attr("replace")(nb::arg("co_consts") = nb::tuple(settled)))
                                : nb::borrow(code);
    if (module || has_dispatch_line(result)) result = settled_positions(result, module);
    return result;
}

} // namespace

nb::object settle_definition_lines(nb::handle code) { return settle_lines(code, false); }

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

std::string Injector::path_literal_value() {
    path_literal();
    return *path_value_;
}

std::string Injector::path_literal() {
    if (!path_literal_) {
        // Absolute but with links kept, as the loader names the module's code
        // and the registry its file: the hooks then see one path per file.
        nb::object absolute = qn::kept_module("pathlib").attr("Path")(path_of(module)).attr("absolute")();
        path_value_ = qn::utf8(nb::str(absolute));
        path_literal_ = qn::utf8(nb::repr(nb::str(absolute)));
    }
    return *path_literal_;
}

nb::object Injector::get_code(nb::handle tree) {
    nb::object fail = nb::getattr(seams::get_config().attr("test_settings"), "fail_injection", nb::none());
    if (qn::truthy(fail)) seams::test_harness().attr("raise_error")("Injection Error");
    // The template nodes made per definition would otherwise start
    // collections that walk the whole (large, acyclic) tree again and again.
    qn::GcPause paused;
    nb::object injected = inject(tree);
    nb::object filename = nb::str(path_of(module));
    nb::object code;
    qn::with_context(seams::user_code_guard(path_of(module)), [&] {
        code = qn::import("builtins").attr("compile")(injected, filename, "exec");
    });
    return settle_lines(code, module_wrapped_);
}

nb::object Injector::inject(nb::handle tree) {
    qn::GcPause paused;
    auto started = std::chrono::steady_clock::now();
    fast_debugging_.reset();
    module_wrapped_ = false;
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
    std::string name = qn::utf8(nb::getattr(node, qn::name<"name">()));
    if (name.rfind("__vd__", 0) == 0) return node;
    if (nb::len(body_of(node)) == 0) return node;
    if (passes().statement_guard) node = passes().statement_guard(module, node, true);
    if (fast_debugging()) {
        nb::object instrumented = tarvine_core().attr("fast_debug").attr("instrument_function")(node, path_of(module));
        if (!qn::truthy(instrumented)) return node;
        node = instrumented;
    }
    nb::list body = body_of(node);
    nb::object docstring;
    if (nb::len(body) > 0 && is_docstring(body[0])) {
        docstring = body[0];
        if (PySequence_DelItem(body.ptr(), 0) < 0) throw nb::python_error();
    }
    bool is_coroutine = is_a(node, ast().async_function_def);

    Fill fill;
    restart_arguments(node, fill);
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
    fill.stubs = nb::int_(stubs);
    fill.stubs_width = static_cast<long>(std::to_string(stubs).size());
    std::string call = handler + "([" + kArgsSlot + "], {**" + kKeywordsSlot + "}, " + locals_call() + ".get('" +
                       kMementosVar + "', []))";
    std::string restart, drop = "        " + keyword + " " + hook("STUB") + "(" + kStubsSlot + ");\n";
    if (exits.yields && is_coroutine) {
        // An async generator cannot return a value: it re-yields the new one's items.
        restart = "        async for __vd_item__ in " + call + ":\n"
                  "            yield __vd_item__\n"
                  "        return\n";
        drop = "        yield " + hook("STUB") + "(" + kStubsSlot + ");\n";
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
    nb::list new_body = wrap(body, name, first, last, true, is_coroutine, dispatch, &fill);
    place_dispatch(new_body[nb::len(new_body) - 1], first + kHandlerLineOffset);
    if (docstring.is_valid()) new_body.insert(0, docstring);
    nb::setattr(node, qn::name<"body">(), new_body);
    return node;
}

nb::object Injector::wrap_body(nb::handle body, const std::string &name, long first, long last,
                               bool is_function, bool is_coroutine) {
    if (nb::len(body) == 0) return nb::borrow(body);
    return wrap(body, name, first, last, is_function, is_coroutine, "", nullptr);
}

nb::list Injector::wrap(nb::handle body_handle, const std::string &name, long first, long last, bool is_function,
                        bool is_coroutine, const std::string &tail, TemplateFill *tail_fill) {
    nb::list body = nb::borrow<nb::list>(body_handle);
    Fill own;
    Fill &fill = tail_fill ? *tail_fill : own;
    std::string path = path_literal_value();
    fill.path = nb::str(path.c_str(), path.size());
    fill.path_width = static_cast<long>(path_literal().size());
    fill.first = nb::int_(first);
    fill.first_width = static_cast<long>(std::to_string(first).size());
    fill.last = nb::int_(last);
    fill.last_width = static_cast<long>(std::to_string(last).size());
    fill.name = nb::str(name.c_str(), name.size());
    fill.name_width = static_cast<long>(name.size()) + 2; // quoted
    auto filled = [&](const std::string &text) {
        nb::list parts = template_body(text);
        fill_template(parts, fill);
        return parts;
    };
    if (nb::len(body) == 0) return filled(tail);
    std::string head = "pass";
    if (is_function)
        head = std::string(is_coroutine ? "async with " : "with ") +
               hook(is_coroutine ? "FRAME_CONTEXT_ASYNC" : "FRAME_CONTEXT") + "(" + kPathSlot + ", " + kFirstSlot +
               ", " + kLastSlot + ", " + kNameSlot + ", " + locals_call() + "): pass";
    std::string text = wrapper_text(head) + (is_function ? "return\n" : "__vd_pass__ = True\n") + tail;
    nb::list parts = filled(text);
    nb::object try_stmt = parts[0], closing = parts[1];

    // The wrapper adds no line of its own (see unplace): the frame context
    // is entered and left, an exception caught and the frame closed on the
    // lines of the user's statements around them. Only the hold loop has a
    // line, past every line of the code: each pass makes a line event, where
    // the debugger suspends a held frame and a restart jumps away from, on a
    // line no breakpoint of the user's can stand on.
    nb::list try_body = body_of(try_stmt);
    nb::setattr(try_stmt, qn::name<"body">(), nb::list());
    unplace(try_stmt);
    unplace(closing);
    nb::list handler_body = body_of(nb::borrow<nb::list>(nb::getattr(try_stmt, "handlers"))[0]);
    set_lines(handler_body[nb::len(handler_body) - 1], hold_line(last));
    if (is_function) {
        nb::object with_stmt = try_body[0];
        unplace(with_stmt);
        nb::setattr(with_stmt, qn::name<"body">(), body);
        body.append(closing);
        nb::setattr(try_stmt, qn::name<"body">(), try_body);
    } else {
        nb::list statements;
        for (nb::handle s : body) statements.append(s);
        statements.append(closing);
        nb::setattr(try_stmt, qn::name<"body">(), statements);
    }
    nb::list out;
    out.append(try_stmt);
    for (Py_ssize_t i = 2, n = nb::len(parts); i < n; ++i) out.append(parts[i]);
    return out;
}

nb::object Injector::inject_module(nb::handle target_module) {
    nb::object tree = nb::borrow(target_module);
    if (fast_debugging()) {
        nb::object instrumented = tarvine_core().attr("fast_debug").attr("instrument_module")(tree, path_of(module));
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
        if (PySequence_DelItem(body.ptr(), 0) < 0) throw nb::python_error();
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

    // The future imports keep their lines; the dispatch block's body sits on
    // the first line, the jump target of a restart, and the start call has
    // no line of its own.
    place_dispatch(dispatch, 1);
    hoisted.append(dispatch);
    unplace(start);
    module_wrapped_ = true;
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
