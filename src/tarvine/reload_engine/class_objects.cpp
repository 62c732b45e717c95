#include "tarvine/reload_engine/class_objects.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/reload_engine/module_objects.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/utils/ast_utils.hpp"
#include "tarvine/utils/code.hpp"

#include "qn/ast_tree.hpp"
#include "qn/compat/enum_internals.hpp"
#include "qn/compat/frame_access.hpp"
#include "qn/compat/instance_dict.hpp"
#include "qn/compat/type_version.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/scope.hpp"
#include "qn/values.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_set>

namespace quillon::tarvine::reload_engine::class_objects {

namespace en = qn::compat::enum_names;

namespace {

qn::ModuleState<Classes> g_classes(modules::tarvine_reload_engine_class_objects);

const log_manager::ModuleLogger &logger() {
    return log_manager::module_logger(modules::tarvine_reload_engine_class_objects);
}

void dict_set(nb::handle d, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

void dict_del(nb::handle d, nb::handle key) {
    if (PyDict_DelItem(d.ptr(), key.ptr()) < 0) throw nb::python_error();
}

using qn::equal;
using qn::is_instance;

bool is_subclass(nb::handle cls, nb::handle base) {
    if (!PyType_Check(cls.ptr())) return false;
    int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object symbol_class(const char *name) { return qn::import(modules::tarvine_code_model_symbol_model).attr(name); }

bool is_symbol(nb::handle symbol, const char *kind) { return is_instance(symbol, symbol_class(kind)); }

nb::object public_kind(const char *name) { return qn::import(modules::tarvine_public).attr(name); }

nb::object node_info_of(nb::handle symbol) { return symbol.attr(qn::name<"node_info">()); }

nb::object node_of(nb::handle symbol) { return node_info_of(symbol).attr(qn::name<"node">()); }

nb::object enum_base(const char *name) { return qn::kept_module("enum").attr(name); }

nb::object live_of(nb::handle obj) { return ro::object_kernel(obj).py_obj; }

// The live class's own attribute dict (the namespace its class body made).

bool is_class_object(nb::handle obj) {
    const Classes &c = classes();
    return c.Class.is_valid() && is_instance(obj, c.Class);
}

nb::object module_path(nb::handle module) { return module.attr(qn::name<"path">()); }

// Whether the module's text starts with `from __future__ import
// annotations`: future imports stand first (after a docstring), so the
// statements after them are not looked at.
bool postpones_annotations(nb::handle module, nb::handle module_symbol) {
    if (module_symbol.is_none()) return qn::truthy(module.attr(qn::name<"future_annotations">()));
    nb::object tree = module_symbol.attr(qn::name<"node_info">()).attr(qn::name<"node">());
    nb::object ast = qn::kept_module("ast");
    nb::object import_from = ast.attr("ImportFrom"), expr = ast.attr("Expr");
    bool first = true;
    for (nb::handle stmt : nb::borrow<nb::list>(tree.attr(qn::name<"body">()))) {
        if (first && is_instance(stmt, expr) && PyUnicode_Check(nb::getattr(stmt.attr("value"), "value", nb::none()).ptr())) {
            first = false;
            continue; // the docstring
        }
        first = false;
        if (!is_instance(stmt, import_from)) return false;
        nb::object from = stmt.attr(qn::name<"module">());
        if (from.is_none() || !from.equal(nb::str("__future__"))) return false;
        for (nb::handle alias : nb::borrow<nb::list>(stmt.attr(qn::name<"names">())))
            if (alias.attr(qn::name<"name">()).equal(nb::str("annotations"))) return true;
    }
    return false;
}

nb::object make_result(nb::handle code, nb::handle variables, nb::handle before) {
    nb::object result = ro::action_classes().ExecResult(code, variables);
    rec::kernel_of<ro::ExecResultKernel>(result).before = nb::borrow(before);
    return result;
}

// The code object named `name` among the constants of `code`.
nb::object nested_code(nb::handle code, nb::handle name) {
    PyObject *consts = qn::compat::code_consts(code); // borrowed
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
        PyObject *c = PyTuple_GET_ITEM(consts, i); // borrowed
        if (PyCode_Check(c) && PyUnicode_Compare(qn::compat::code_name(c), name.ptr()) == 0) return nb::borrow(c);
    }
    qn::raise<qn::RuntimeError>("no code of class {} in the compiled template", name);
}

// Class statements with `names` from the outermost, the innermost holding
// `node`, all on the node's lines: compiled, the innermost body mangles and
// makes its `__class__` cell as that class's own body does.
nb::object template_class(const std::vector<nb::object> &names, nb::handle node) {
    nb::object cls_def = qn::kept_module("ast").attr("ClassDef");
    nb::object lineno = node.attr(qn::name<"lineno">());
    nb::object end_lineno = nb::getattr(node, "end_lineno", nb::none());
    if (end_lineno.is_none()) end_lineno = lineno;
    nb::object end_col = nb::getattr(node, "end_col_offset", nb::none());
    if (end_col.is_none()) end_col = nb::int_(0);
    nb::object zero = nb::int_(0);
    nb::list body;
    body.append(node);
    nb::object made;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        // Made empty and filled field by field: the node constructor's
        // keyword handling costs more than the class statement is worth.
        made = nb::steal(PyObject_CallNoArgs(cls_def.ptr()));
        if (!made.is_valid()) throw nb::python_error();
        const std::pair<nb::handle, nb::object> fields[] = {
            {qn::name<"name">(), *it},           {qn::name<"bases">(), nb::list()},
            {qn::name<"keywords">(), nb::list()}, {qn::name<"body">(), nb::object(body)},
            {qn::name<"decorator_list">(), nb::list()}, {qn::name<"lineno">(), lineno},
            {qn::name<"col_offset">(), zero},    {qn::name<"end_lineno">(), end_lineno},
            {qn::name<"end_col_offset">(), end_col}};
        for (const auto &[field, value] : fields)
            if (PyObject_SetAttr(made.ptr(), field.ptr(), value.ptr()) < 0) throw nb::python_error();
        body = nb::list();
        body.append(made);
    }
    return made;
}

// The names of the classes from the module down to `owner`.
std::vector<nb::object> class_chain(nb::handle owner) {
    std::vector<nb::object> names;
    for (nb::object o = nb::borrow(owner);;) {
        names.push_back(nb::getattr(live_of(o), "__name__"));
        nb::object p = ro::object_kernel(o).parent;
        if (p.is_none() || !is_class_object(p)) break;
        o = p;
    }
    std::reverse(names.begin(), names.end());
    return names;
}

nb::object class_name_of(nb::handle owner) { return nb::getattr(live_of(owner), "__name__"); }

bool is_comprehension(PyObject *code) {
    for (const char *n : {"<listcomp>", "<dictcomp>", "<setcomp>", "<genexpr>"})
        if (PyUnicode_CompareWithASCIIString(qn::compat::code_name(code), n) == 0) return true;
    return false;
}

// The code objects of the functions a class body defines directly.
std::vector<PyObject *> function_codes(nb::handle body_code) {
    std::vector<PyObject *> out;
    PyObject *consts = qn::compat::code_consts(body_code); // borrowed
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
        PyObject *c = PyTuple_GET_ITEM(consts, i); // borrowed, the code keeps it
        if (!PyCode_Check(c) || is_comprehension(c)) continue;
        nb::object flags = nb::getattr(c, "co_flags");
        if (!(nb::cast<long>(flags) & CO_NEWLOCALS)) continue; // a nested class's body
        out.push_back(c);
    }
    return out;
}

nb::object code_functions_of(nb::handle module) { return module.attr(qn::name<"code_functions">()); }

} // namespace

ClassActionKernel &class_action_kernel(nb::handle action) {
    return rec::kernel_of<ClassActionKernel>(action, "class action");
}

const Classes &classes() { return g_classes.get(); }
void install_classes(nb::handle module, Classes c) { g_classes.install(module, std::make_unique<Classes>(std::move(c))); }

// ---- class context

std::string mangled(const std::string &name, const std::string &class_name) {
    if (name.size() < 3 || name[0] != '_' || name[1] != '_') return name;
    if (name[name.size() - 1] == '_' && name[name.size() - 2] == '_') return name;
    if (name.find('.') != std::string::npos) return name;
    size_t start = class_name.find_first_not_of('_');
    if (start == std::string::npos) return name;
    return "_" + class_name.substr(start) + name;
}

nb::object class_key(nb::handle owner, nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return nb::borrow(name);
    std::string text = nb::borrow<nb::str>(name).c_str();
    std::string m = mangled(text, qn::str_utf8(class_name_of(owner)));
    if (m == text) return nb::borrow(name);
    return nb::str(m.c_str());
}

std::vector<nb::object> functions_in(nb::handle value, size_t limit) {
    std::vector<nb::object> out;
    std::vector<nb::object> stack{nb::borrow(value)};
    std::unordered_set<PyObject *> seen;
    auto push = [&](PyObject *v) {
        if (v && v != Py_None) stack.push_back(nb::borrow(v));
    };
    while (!stack.empty() && out.size() < limit && seen.size() < 4 * limit) {
        nb::object v = std::move(stack.back());
        stack.pop_back();
        if (!seen.insert(v.ptr()).second) continue;
        PyObject *p = v.ptr();
        if (PyFunction_Check(p)) {
            out.push_back(v);
            // A default that is a function (a lambda written in the signature).
            for (PyObject *d : {PyFunction_GET_DEFAULTS(p)})
                if (d)
                    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(d); ++i)
                        if (PyFunction_Check(PyTuple_GET_ITEM(d, i))) push(PyTuple_GET_ITEM(d, i));
        } else if (PyMethod_Check(p)) {
            push(PyMethod_GET_FUNCTION(p));
            continue;
        } else if (PyObject_TypeCheck(p, &PyStaticMethod_Type) || PyObject_TypeCheck(p, &PyClassMethod_Type)) {
            nb::object f = nb::getattr(v, "__func__");
            push(f.ptr());
            continue;
        } else if (PyObject_TypeCheck(p, &PyProperty_Type)) {
            for (const char *a : {"fget", "fset", "fdel"}) push(nb::getattr(v, a).ptr());
            continue;
        }
        // A wrapper names what it wraps in its own dict (functools.wraps);
        // nothing of the object runs to find it.
        if (PyObject *d = qn::compat::instance_dict(p)) {
            PyObject *w = PyDict_GetItemWithError(d, qn::name<"__wrapped__">().ptr()); // borrowed
            if (!w && PyErr_Occurred()) throw nb::python_error();
            push(w);
        }
    }
    return out;
}

void retarget_cells(nb::handle value, nb::handle from, nb::handle to) {
    for (const nb::object &f : functions_in(value)) {
        PyObject *closure = PyFunction_GET_CLOSURE(f.ptr()); // borrowed
        if (!closure) continue;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
            PyObject *cell = PyTuple_GET_ITEM(closure, i);
            if (PyCell_Check(cell) && PyCell_GET(cell) == from.ptr() && PyCell_Set(cell, to.ptr()) < 0)
                throw nb::python_error();
        }
    }
}

void register_functions(nb::handle module, nb::handle code, nb::handle namespace_, nb::handle before) {
    std::vector<PyObject *> wanted = function_codes(code);
    if (wanted.empty()) return;
    nb::object map = code_functions_of(module);
    std::unordered_set<PyObject *> found;
    for (auto [key, value] : nb::borrow<nb::dict>(namespace_)) {
        if (before.is_valid()) {
            nb::object was = qn::item_or_missing(before, key);
            if (was.is_valid() && was.is(value)) continue;
        }
        for (const nb::object &f : functions_in(value)) {
            PyObject *c = PyFunction_GET_CODE(f.ptr()); // borrowed
            if (std::find(wanted.begin(), wanted.end(), c) == wanted.end()) continue;
            qn::call_method(map, qn::name<"register">(), f);
            found.insert(c);
        }
    }
    // A function that only a decorator's registry holds: the heap knows it.
    if (found.size() < wanted.size()) qn::call_method(map, qn::name<"scan_code">(), code);
}

nb::object exec_in_class(nb::handle owner, nb::handle node, nb::handle module_symbol, bool push) {
    ro::require_node(node, "stmt");
    ro::ObjectKernel &k = ro::object_kernel(owner);
    nb::object module = k.module;
    nb::object live = k.py_obj;
    std::vector<nb::object> names = class_chain(owner);
    nb::object made = template_class(names, node);
    nb::object run = ro::instrument_node(owner, made, module_symbol);
    bool instrumented = !run.is(made);
    nb::object path = module_path(module);
    nb::object globals = ro::get_namespace(module);
    nb::object ns = qn::dict_copy(qn::own_dict(live));
    nb::object before = qn::dict_copy(ns);
    // Annotations the statement makes go to a copy: the live class's own
    // dict is written only when the result is installed.
    nb::object annotations = qn::item_or_missing(ns, qn::name<"__annotations__">());
    if (annotations.is_valid() && PyDict_CheckExact(annotations.ptr()))
        dict_set(ns, qn::name<"__annotations__">(), qn::dict_copy(annotations));
    nb::object body;
    errors::run_user_code(
        [&] {
            nb::object code = utils::ast_utils::compile_statement(run, path, postpones_annotations(module, module_symbol),
                                                                  instrumented);
            body = code;
            for (const nb::object &name : names) body = nested_code(body, name);
            utils::code::exec_code(body, globals, ns);
        },
        path);
    // What the class body machinery leaves for type() to take.
    nb::object cell = qn::item_or_missing(ns, qn::name<"__classcell__">());
    if (cell.is_valid()) {
        if (PyCell_Check(cell.ptr()) && PyCell_Set(cell.ptr(), live.ptr()) < 0) throw nb::python_error();
        dict_del(ns, qn::name<"__classcell__">());
    }
    for (nb::handle name : {qn::name<"__qualname__">(), qn::name<"__module__">()}) {
        nb::object was = qn::item_or_missing(before, name);
        if (was.is_valid()) dict_set(ns, name, was);
        else if (qn::item_or_missing(ns, name).is_valid()) dict_del(ns, name);
    }
    if (annotations.is_valid()) {
        nb::object now = qn::item_or_missing(ns, qn::name<"__annotations__">());
        if (now.is_valid() && !now.is(annotations) && PyDict_CheckExact(now.ptr()) && equal(now, annotations))
            dict_set(ns, qn::name<"__annotations__">(), annotations);
    }
    if (push) register_functions(module, body, ns, before);
    return make_result(body, ns, before);
}

nb::object compile_in_class(nb::handle owner, nb::handle node, nb::handle module_symbol) {
    ro::require_node(node, "stmt");
    nb::object module = ro::object_kernel(owner).module;
    std::vector<nb::object> names = class_chain(owner);
    nb::object made = template_class(names, node);
    nb::object run = ro::instrument_node(owner, made, module_symbol);
    bool instrumented = !run.is(made);
    nb::object path = module_path(module);
    bool future = postpones_annotations(module, module_symbol);
    nb::object body;
    errors::run_user_code(
        [&] {
            // compile() of the template as compile_statement compiles it, the
            // future import given as its compiler flag.
            nb::object mod = nb::steal(PyObject_CallNoArgs(qn::kept_module("ast").attr("Module").ptr()));
            if (!mod.is_valid()) throw nb::python_error();
            nb::list stmts;
            stmts.append(run);
            if (PyObject_SetAttr(mod.ptr(), qn::name<"body">().ptr(), stmts.ptr()) < 0 ||
                PyObject_SetAttr(mod.ptr(), qn::name<"type_ignores">().ptr(), nb::list().ptr()) < 0)
                throw nb::python_error();
            PyObject *compile = PyDict_GetItemString(PyEval_GetBuiltins(), "compile"); // borrowed
            if (!compile) qn::raise<qn::RuntimeError>("no builtin compile");
            body = nb::steal(PyObject_CallFunction(compile, "OOsii", mod.ptr(), path.ptr(), "exec",
                                                   future ? 0x1000000 : 0, 1)); // CO_FUTURE_ANNOTATIONS
            if (!body.is_valid()) throw nb::python_error();
            if (instrumented) body = seams::settle_instrumented_lines(body);
            for (const nb::object &name : names) body = nested_code(body, name);
        },
        path);
    return body;
}

nb::object temporary_class(nb::handle obj, nb::handle class_node, nb::handle module_symbol) {
    ro::require_node(class_node, "ClassDef");
    ro::ObjectKernel &k = ro::object_kernel(obj);
    nb::object name = class_node.attr(qn::name<"name">());
    if (!k.parent.is_none() && is_class_object(k.parent)) {
        nb::object result = exec_in_class(k.parent, class_node, module_symbol, false);
        nb::object made = qn::item_or_missing(nb::getattr(result, "variables"), class_key(k.parent, name));
        if (!made.is_valid()) qn::raise<qn::KeyError>("{}", name);
        return made;
    }
    nb::object module = k.module;
    nb::object path = module_path(module);
    nb::object run = ro::instrument_node(obj, class_node, module_symbol);
    bool instrumented = !run.is(class_node);
    nb::dict locals;
    errors::run_user_code(
        [&] {
            nb::object code = utils::ast_utils::compile_statement(run, path, postpones_annotations(module, module_symbol),
                                                                  instrumented);
            utils::code::exec_code(code, ro::get_namespace(module), locals);
        },
        path);
    nb::object made = qn::item_or_missing(locals, name);
    if (!made.is_valid()) qn::raise<qn::KeyError>("{}", name);
    return made;
}

void write_class_namespace(nb::handle cls, nb::handle new_namespace) {
    nb::object wanted = qn::dict_copy(new_namespace);
    nb::object live = qn::dict_copy(qn::own_dict(cls));
    // The names type() fills itself are neither assigned nor deleted.
    auto internal = [](nb::handle name, bool) {
        if (!PyUnicode_Check(name.ptr())) return false;
        for (const char *n : {"__module__", "__doc__", "__dict__", "__weakref__"})
            if (PyUnicode_CompareWithASCIIString(name.ptr(), n) == 0) return true;
        return false;
    };
    std::optional<nb::python_error> first;
    auto attempt = [&](auto &&write) {
        try {
            write();
        } catch (nb::python_error &e) {
            if (!qn::is_exception(e)) throw;
            if (!first) first.emplace(std::move(e));
        }
    };
    for (auto [name, value] : nb::borrow<nb::dict>(live)) {
        if (internal(name, true) || qn::item_or_missing(wanted, name).is_valid()) continue;
        attempt([&] {
            if (PyObject_DelAttr(cls.ptr(), name.ptr()) < 0) throw nb::python_error();
        });
    }
    for (auto [name, value] : nb::borrow<nb::dict>(wanted)) {
        if (internal(name, false)) continue;
        nb::object now = qn::item_or_missing(qn::own_dict(cls), name);
        if (now.is_valid() && now.is(value)) continue;
        attempt([&] {
            if (PyObject_SetAttr(cls.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
        });
    }
    if (first) throw std::move(*first);
}

// ---- what a live class cannot take

namespace {

nb::object ast_class(const char *name) { return qn::kept_module("ast").attr(name); }

std::string full_name_text(nb::handle obj) {
    return nb::str(ro::object_kernel(obj).symbol.attr(qn::name<"full_name">())).c_str();
}

bool is_name(nb::handle node, const char *id) {
    return is_instance(node, ast_class("Name")) && PyUnicode_CompareWithASCIIString(node.attr("id").ptr(), id) == 0;
}

// The names a target binds (a name, or the names of a tuple or list).
void target_names(nb::handle target, std::vector<nb::object> &out) {
    if (is_instance(target, ast_class("Name"))) out.push_back(target.attr("id"));
    else if (is_instance(target, ast_class("Tuple")) || is_instance(target, ast_class("List")))
        for (nb::handle t : nb::borrow<nb::list>(target.attr("elts"))) target_names(t, out);
}

// The names the statements of a class body bind directly.
std::vector<nb::object> body_names(nb::handle class_node) {
    std::vector<nb::object> out;
    for (nb::handle stmt : nb::borrow<nb::list>(class_node.attr(qn::name<"body">()))) {
        if (is_instance(stmt, ast_class("FunctionDef")) || is_instance(stmt, ast_class("AsyncFunctionDef")) ||
            is_instance(stmt, ast_class("ClassDef")))
            out.push_back(stmt.attr(qn::name<"name">()));
        else if (is_instance(stmt, ast_class("Assign")))
            for (nb::handle t : nb::borrow<nb::list>(stmt.attr("targets"))) target_names(t, out);
        else if (is_instance(stmt, ast_class("AnnAssign")) || is_instance(stmt, ast_class("AugAssign")))
            target_names(stmt.attr("target"), out);
    }
    return out;
}

// What decides the instance layout of the class a class statement makes:
// its `__slots__` statements, the `slots=` argument of its decorators and,
// where that argument is given (a dataclass made with slots), the names of
// its fields, which become the slots.
nb::list layout_of(nb::handle class_node) {
    nb::list slots, keywords, fields;
    bool slotted = false;
    for (nb::handle stmt : nb::borrow<nb::list>(class_node.attr(qn::name<"body">()))) {
        if (is_instance(stmt, ast_class("Assign"))) {
            for (nb::handle t : nb::borrow<nb::list>(stmt.attr("targets")))
                if (is_name(t, "__slots__")) slots.append(stmt.attr("value"));
        } else if (is_instance(stmt, ast_class("AnnAssign")) || is_instance(stmt, ast_class("AugAssign"))) {
            nb::object t = stmt.attr("target");
            if (is_name(t, "__slots__")) slots.append(nb::getattr(stmt, "value", nb::none()));
            else if (is_instance(stmt, ast_class("AnnAssign")) && is_instance(t, ast_class("Name"))) {
                // Class variables and init-only values take no slot.
                std::string annotation = nb::str(qn::kept_module("ast").attr("unparse")(stmt.attr("annotation"))).c_str();
                if (annotation.find("ClassVar") == std::string::npos && annotation.find("InitVar") == std::string::npos)
                    fields.append(t.attr("id"));
            }
        }
    }
    for (nb::handle decorator : nb::borrow<nb::list>(class_node.attr("decorator_list"))) {
        if (!is_instance(decorator, ast_class("Call"))) continue;
        for (nb::handle kw : nb::borrow<nb::list>(decorator.attr("keywords"))) {
            nb::object arg = kw.attr("arg");
            if (arg.is_none() || PyUnicode_CompareWithASCIIString(arg.ptr(), "slots") != 0) continue;
            nb::object value = kw.attr("value");
            keywords.append(value);
            // `slots=False` lays out no slots: its fields are free to change.
            if (!is_instance(value, ast_class("Constant")) || qn::truthy(value.attr("value"))) slotted = true;
        }
    }
    nb::list out;
    out.append(slots);
    out.append(keywords);
    out.append(slotted ? nb::object(fields) : nb::object(nb::list()));
    return out;
}

// The functions of the live class `cls` that its class body did not make:
// members a class decorator generated (their code is not in the module's
// file, or the body binds no such name). Name -> the member.
std::vector<std::pair<nb::object, nb::object>> generated_members(nb::handle cls, nb::handle class_node,
                                                                 nb::handle path) {
    std::vector<std::pair<nb::object, nb::object>> out;
    std::string class_name = nb::str(class_node.attr(qn::name<"name">())).c_str();
    std::vector<std::string> bound;
    for (const nb::object &n : body_names(class_node)) bound.push_back(mangled(nb::str(n).c_str(), class_name));
    for (auto [name, value] : nb::borrow<nb::dict>(qn::dict_copy(qn::own_dict(cls)))) {
        if (!PyUnicode_Check(name.ptr())) continue;
        std::vector<nb::object> functions = functions_in(value, 1);
        if (functions.empty()) continue;
        nb::handle code = PyFunction_GET_CODE(functions.front().ptr());
        bool from_body = std::find(bound.begin(), bound.end(), std::string(nb::str(name).c_str())) != bound.end();
        bool from_file = equal(qn::compat::code_filename(code), path);
        if (from_body && from_file) continue;
        out.emplace_back(nb::borrow(name), nb::borrow(value));
    }
    return out;
}

// Whether two generated members run the same code with the same defaults.
bool same_member(nb::handle a, nb::handle b) {
    std::vector<nb::object> fa = functions_in(a, 1), fb = functions_in(b, 1);
    if (fa.empty() || fb.empty()) return false;
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
    PyObject *f = fa.front().ptr(), *g = fb.front().ptr();
    auto same = [](PyObject *x, PyObject *y) {
        if (x == y) return true;
        if (!x || !y) return false;
        int r = PyObject_RichCompareBool(x, y, Py_EQ);
        if (r < 0) {
            PyErr_Clear();
            return false;
        }
        return r == 1;
    };
    return same(PyFunction_GET_CODE(f), PyFunction_GET_CODE(g)) &&
           same(PyFunction_GET_DEFAULTS(f), PyFunction_GET_DEFAULTS(g)) &&
           same(PyFunction_GET_KW_DEFAULTS(f), PyFunction_GET_KW_DEFAULTS(g));
}

} // namespace

void refuse_untakeable_changes(nb::handle self, nb::handle change) {
    nb::object old_symbol = ro::object_kernel(self).symbol;
    nb::object new_symbol = change.attr(qn::name<"new_symbol">());
    nb::object old_node = node_of(old_symbol), new_node = node_of(new_symbol);
    if (!qn::ast_tree::ast_equal(old_node.attr(qn::name<"bases">()), new_node.attr(qn::name<"bases">()))) {
        nb::object text = seams::consts_value("user_msg").attr("change_msgs").attr("base_changed")(
            old_symbol.attr(qn::name<"full_name">()));
        errors::raise_message_error(nb::str(text));
    }
    // Instances are laid out when they are made: a live class keeps the
    // layout its instances have, whatever is assigned to it.
    if (!qn::ast_tree::ast_equal(layout_of(old_node), layout_of(new_node)))
        errors::raise_message_error(nb::str(("Changed instance layout of class \"" + full_name_text(self) +
                                             "\": its instances cannot take new __slots__; restart the program "
                                             "to use them")
                                                .c_str()));
}

void refuse_changed_generated_members(nb::handle self, nb::handle change) {
    ro::ObjectKernel &o = ro::object_kernel(self);
    nb::object new_symbol = change.attr(qn::name<"new_symbol">());
    nb::object old_node = node_of(o.symbol), new_node = node_of(new_symbol);
    if (PyObject_Length(old_node.attr("decorator_list").ptr()) == 0 &&
        PyObject_Length(new_node.attr("decorator_list").ptr()) == 0)
        return;
    nb::object path = nb::str(module_path(o.module));
    auto live = generated_members(o.py_obj, old_node, path);
    if (live.empty()) return;
    // What the decorators make of the new text, built aside: the members
    // they generated must come out as they are, since only the class
    // body's own definitions are reloaded.
    nb::object made = temporary_class(self, new_node, new_symbol.attr(qn::name<"module">()));
    if (!PyType_Check(made.ptr())) return;
    auto fresh = generated_members(made, new_node, path);
    std::vector<std::string> changed;
    for (auto &[name, value] : live) {
        nb::object now = qn::item_or_missing(qn::own_dict(made), name);
        if (!now.is_valid() || !same_member(value, now)) changed.push_back(nb::str(name).c_str());
    }
    for (auto &[name, value] : fresh) {
        bool known = std::any_of(live.begin(), live.end(), [&](auto &e) { return equal(e.first, name); });
        if (!known) changed.push_back(nb::str(name).c_str());
    }
    if (changed.empty()) return;
    std::string names;
    for (const std::string &n : changed) names += (names.empty() ? "" : ", ") + n;
    errors::raise_message_error(nb::str(("Changed members generated by a decorator of class \"" + full_name_text(self) +
                                         "\": " + names + " would change; restart the program to use them")
                                            .c_str()));
}

// ---- members

namespace members {

// Class

bool class_matches(nb::handle, nb::handle symbol, nb::handle py_obj, nb::handle) {
    if (!PyType_Check(py_obj.ptr())) return false;
    nb::object key = symbol.attr(qn::name<"key">());
    return equal(nb::str(key), nb::getattr(py_obj, "__name__"));
}

long long class_get_priority(nb::handle) { return 30; }

nb::object class_get_parent_types(nb::handle) {
    nb::list out;
    out.append(classes().Class);
    out.append(qn::import(modules::tarvine_reload_engine_module_objects).attr("Module"));
    return out;
}

nb::object class_on_update(nb::handle self, nb::handle change) {
    refuse_untakeable_changes(self, change);
    // An enum's own machinery makes its members; the enum kinds graft them.
    if (!is_instance(self, classes().Enum)) refuse_changed_generated_members(self, change);
    return ro::members::container_on_update(self, change);
}

void class_set_namespace(nb::handle self, nb::handle new_namespace) {
    write_class_namespace(live_of(self), new_namespace);
}

namespace {
[[noreturn]] void raise_child_lookup_error(nb::handle self, nb::handle key) {
    nb::object error = ro::action_classes().ChildLookupError(key, nb::arg("parent") = self);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}
} // namespace

nb::object class_lookup_child(nb::handle self, nb::handle symbol) {
    if (is_symbol(symbol, "PropertyMethod")) {
        nb::object name = class_key(self, symbol.attr(qn::name<"name">()));
        nb::object ns = ro::get_namespace(self);
        PyObject *prop = PyObject_GetItem(ns.ptr(), name.ptr()); // new reference
        if (!prop) throw nb::python_error();
        nb::object held = nb::steal(prop);
        std::string accessor = "f" + qn::str_utf8(symbol.attr(qn::name<"accessor_type">()));
        PyObject *function = PyObject_GetAttrString(held.ptr(), accessor.c_str()); // new reference
        if (function) return nb::make_tuple(name, nb::steal(function));
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        // A later statement of the body bound the name to something else (a
        // value): the accessor is in no live property, so no child.
        raise_child_lookup_error(self, name);
    }
    nb::object key = class_key(self, symbol.attr(qn::name<"key">()).attr(qn::name<"hashable">()));
    nb::object ns = ro::get_namespace(self);
    PyObject *value = PyObject_GetItem(ns.ptr(), key.ptr()); // new reference
    if (value) return nb::make_tuple(key, nb::steal(value));
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    raise_child_lookup_error(self, key);
}

namespace {
// The child's name in the live class: its key as looked up (mangled).
nb::object child_name(nb::handle self, nb::handle obj) {
    ro::ObjectKernel &k = ro::object_kernel(obj);
    if (k.key.is_valid() && PyUnicode_Check(k.key.ptr())) return k.key;
    nb::object data = k.symbol.attr(qn::name<"key">()).attr(qn::name<"data">());
    return class_key(self, nb::str(data));
}
} // namespace

void class_set_child(nb::handle self, nb::handle obj) {
    if (PyObject_SetAttr(live_of(self).ptr(), child_name(self, obj).ptr(), live_of(obj).ptr()) < 0)
        throw nb::python_error();
}

void class_delete_child(nb::handle self, nb::handle obj) {
    if (PyObject_DelAttr(live_of(self).ptr(), child_name(self, obj).ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    // Sanitised names only: warnings are sent on to the usage service.
    nb::dict fields;
    fields["fullname"] = sanitizing::full_name_of(ro::object_kernel(self).symbol.attr(qn::name<"full_name">()));
    fields["obj"] = sanitizing::full_name_of(ro::object_kernel(obj).symbol.attr(qn::name<"full_name">()));
    fields["error"] = nb::str("AttributeError");
    logger().warning(nb::str("Could not delete attr"), {.fields = fields});
}

nb::object class_exec_node(nb::handle self, nb::handle node, nb::handle module_symbol, bool push) {
    return exec_in_class(self, node, module_symbol, push);
}

nb::object class_to_public(nb::handle self) {
    return ro::members::object_to_public_as(self, public_kind("Class"), nb::kwargs());
}

// Class.Add

void class_add_execute(nb::handle self) {
    ro::ActionKernel &k = ro::action_kernel(self);
    nb::object obj = k.obj;
    nb::object module = ro::object_kernel(obj).module;
    k.namespace_backup = qn::dict_copy(ro::get_namespace(obj));
    nb::object before = qn::dict_copy(k.namespace_backup);
    nb::object working = qn::dict_copy(before);
    // Each statement once, all against the class as it was before the
    // action; the class is written once, at the end.
    std::vector<PyObject *> done;
    for (nb::handle symbol : nb::borrow<nb::list>(nb::steal(PySequence_List(k.symbols.ptr())))) {
        nb::object node = node_of(symbol);
        if (std::find(done.begin(), done.end(), node.ptr()) != done.end()) continue;
        done.push_back(node.ptr());
        nb::object result = ro::exec_node(obj, node, symbol.attr(qn::name<"module">()), false);
        nb::object variables = nb::getattr(result, "variables");
        nb::object ran_from = before;
        if (auto *rk = rec::kernel<ro::ExecResultKernel>(result); rk && rk->before.is_valid() && !rk->before.is_none())
            ran_from = rk->before;
        register_functions(module, nb::getattr(result, "code"), variables, ran_from);
        for (auto [key, value] : nb::borrow<nb::dict>(variables)) {
            nb::object was = qn::item_or_missing(ran_from, key);
            if (!was.is_valid() || !was.is(value)) dict_set(working, key, value);
        }
    }
    nb::object merged = make_result(nb::none(), working, before);
    ro::install_result(obj, merged, k.installed);
}

nb::object class_update_get_end_line(nb::handle self) {
    nb::object new_symbol = ro::action_kernel(self).new_symbol;
    nb::object function_cls = symbol_class("Function");
    nb::object found;
    nb::object children = new_symbol.attr(qn::name<"children">());
    for (nb::handle child : nb::borrow<nb::list>(nb::steal(PySequence_List(children.attr("values")().ptr())))) {
        if (is_instance(child, function_cls)) break;
        nb::object line = node_info_of(child).attr(qn::name<"start_line">());
        if (!found.is_valid() || nb::cast<long long>(line) > nb::cast<long long>(found)) found = line;
    }
    if (found.is_valid() && qn::truthy(found)) return found;
    return node_info_of(new_symbol).attr(qn::name<"end_line">());
}

} // namespace members

// ---- enums

namespace {

bool is_flag(nb::handle cls) { return is_subclass(cls, enum_base("Flag")); }

nb::object copy_of(nb::handle value) {
    if (PyList_Check(value.ptr())) return nb::steal(PySequence_List(value.ptr()));
    return qn::dict_copy(value);
}

nb::object member_maps_backup(nb::handle cls) {
    nb::dict out;
    for (const char *name : {en::kMemberNames, en::kMemberMap, en::kValueMap}) {
        nb::object copy = copy_of(nb::getattr(cls, name));
        if (!copy.is_valid()) throw nb::python_error();
        out[name] = copy;
    }
    return out;
}

void restore_member_maps(nb::handle cls, nb::handle backup) {
    if (!backup.is_valid() || backup.is_none()) return;
    for (auto [name, value] : nb::borrow<nb::dict>(backup))
        if (PyObject_SetAttr(cls.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

nb::object flag_masks_backup(nb::handle cls) {
    if (!is_flag(cls)) return nb::none();
    nb::dict out;
    for (const char *name : {en::kFlagMask, en::kSinglesMask, en::kAllBits}) out[name] = nb::getattr(cls, name);
    return out;
}

bool is_live_member(nb::handle cls, nb::handle member);

// What a Flag's class creation derives from its members besides the masks,
// made again from the members it holds now: the order composites list their
// members in (by value, unless the definition order is another), and the
// names of the composites made so far, which the program may hold (the
// same objects keep their values and take the names a fresh lookup gives).
void settle_flag(nb::handle cls) {
    nb::object map = nb::getattr(cls, en::kMemberMap);
    std::vector<nb::object> values;
    bool ints = true;
    for (nb::handle name : nb::getattr(cls, en::kMemberNames)) {
        nb::object v = nb::getattr(qn::item_or_missing(map, name), en::kValue);
        ints = ints && PyLong_Check(v.ptr());
        values.push_back(v);
    }
    bool sorted = true;
    for (size_t i = 1; ints && i < values.size(); ++i)
        if (PyObject_RichCompareBool(values[i - 1].ptr(), values[i].ptr(), Py_GT) == 1) sorted = false;
    nb::handle iter_name = qn::name<"_iter_member_">();
    bool own = qn::item_or_missing(qn::own_dict(cls), iter_name).is_valid();
    if (!sorted) qn::compat::type_setattr(cls, iter_name, nb::getattr(cls, "_iter_member_by_def_"));
    else if (own) qn::compat::type_setattr(cls, iter_name, nb::handle());

    nb::object table = nb::getattr(cls, en::kValueMap);
    std::vector<std::pair<nb::object, nb::object>> composites;
    for (auto [value, member] : nb::borrow<nb::dict>(qn::dict_copy(table)))
        if (PyLong_Check(value.ptr()) && is_instance(member, cls) && !is_live_member(cls, member))
            composites.emplace_back(nb::borrow(value), nb::borrow(member));
    std::unordered_set<PyObject *> renamed;
    for (auto &[value, old] : composites) {
        if (renamed.count(old.ptr())) continue;
        renamed.insert(old.ptr());
        nb::object before = qn::dict_copy(table);
        dict_del(table, value);
        nb::object fresh = nb::steal(PyObject_CallOneArg(cls.ptr(), value.ptr()));
        if (!fresh.is_valid()) {
            // No longer a value of the flag (a strict boundary): it keeps its name.
            PyErr_Clear();
            dict_set(table, value, old);
            continue;
        }
        if (fresh.is(old)) continue;
        nb::setattr(old, en::kName, nb::getattr(fresh, en::kName));
        nb::setattr(old, en::kInverted, nb::none());
        for (auto [key, held] : nb::borrow<nb::dict>(qn::dict_copy(table)))
            if (held.is(fresh)) dict_set(table, key, old);
        if (!qn::item_or_missing(table, value).is_valid()) dict_set(table, value, old);
    }
}

void restore_flag_masks(nb::handle cls, nb::handle backup) {
    if (!backup.is_valid() || backup.is_none()) return;
    for (auto [name, value] : nb::borrow<nb::dict>(backup))
        if (PyObject_SetAttr(cls.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
    nb::object members = nb::getattr(cls, en::kMemberMap);
    for (auto [name, member] : nb::borrow<nb::dict>(members)) nb::setattr(member, en::kInverted, nb::none());
    settle_flag(cls);
}

// A Flag's masks, as its class creation computes them, from the members it
// holds now; each member's cached inversion is dropped with them.
void refresh_flag_masks(nb::handle cls) {
    if (!is_flag(cls)) return;
    nb::object singles = nb::int_(0), multi = nb::int_(0);
    nb::object members = nb::getattr(cls, en::kMemberMap);
    for (auto [name, member] : nb::borrow<nb::dict>(members)) {
        nb::object v = nb::getattr(member, en::kValue);
        if (!PyLong_Check(v.ptr())) continue;
        bool single = qn::truthy(v) && !qn::truthy(v & (v - nb::int_(1)));
        if (single) singles = singles | v;
        else multi = multi | v;
        nb::setattr(member, en::kInverted, nb::none());
    }
    nb::object mask = singles | multi;
    nb::setattr(cls, en::kFlagMask, mask);
    nb::setattr(cls, en::kSinglesMask, singles);
    nb::object bits = mask.attr("bit_length")();
    nb::setattr(cls, en::kAllBits, (nb::int_(1) << bits) - nb::int_(1));
    settle_flag(cls);
}

// The value table's entry for `value`, or an invalid object (also for a
// value that cannot be hashed).
nb::object value_entry(nb::handle table, nb::handle value) {
    PyObject *v = PyDict_GetItemWithError(table.ptr(), value.ptr()); // borrowed
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
    }
    return nb::object();
}

bool hashable(nb::handle value) {
    if (PyObject_Hash(value.ptr()) != -1) return true;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

// Whether `member` is one of `cls`'s own members (not a flag's composite).
bool is_live_member(nb::handle cls, nb::handle member) {
    nb::object name = nb::getattr(member, en::kName, nb::none());
    if (name.is_none()) return false;
    nb::object held = qn::item_or_missing(nb::getattr(cls, en::kMemberMap), name);
    return held.is_valid() && held.is(member);
}

nb::object full_name_of(nb::handle obj) { return ro::object_kernel(obj).symbol.attr(qn::name<"full_name">()); }

[[noreturn]] void refuse(const std::string &text) { errors::raise_message_error(nb::str(text.c_str())); }

} // namespace

namespace members {

bool enum_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container) {
    // An enum class bound under another name (an alias) is not this statement.
    if (!class_matches(cls, symbol, py_obj, container)) return false;
    return is_subclass(py_obj, enum_base("Enum"));
}

long long enum_get_priority(nb::handle) { return 40; }

nb::object enum_get_parent_types(nb::handle) {
    nb::list out;
    out.append(qn::import(modules::tarvine_reload_engine_module_objects).attr("Module"));
    out.append(classes().Class);
    return out;
}

nb::object enum_to_public(nb::handle self) {
    return ro::members::object_to_public_as(self, public_kind("Enum"), nb::kwargs());
}

void enum_add_post_init(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    nb::object cls = live_of(k.obj);
    k.member_maps_backup = member_maps_backup(cls);
    k.flag_masks_backup = flag_masks_backup(cls);
    k.grafted = nb::list();
}

namespace {

void undo_graft(ClassActionKernel &k) {
    nb::object cls = live_of(k.obj);
    restore_member_maps(cls, k.member_maps_backup);
    restore_flag_masks(cls, k.flag_masks_backup);
    nb::list grafted = nb::borrow<nb::list>(k.grafted);
    for (Py_ssize_t i = nb::len(grafted) - 1; i >= 0; --i) {
        nb::object name = grafted[i];
        if (qn::item_or_missing(qn::own_dict(cls), name).is_valid()) qn::compat::type_setattr(cls, name, nb::handle());
    }
    k.grafted = nb::list();
}

} // namespace

void enum_add_execute(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    nb::list symbols = nb::borrow<nb::list>(nb::steal(PySequence_List(k.symbols.ptr())));
    if (nb::len(symbols) == 1 && is_symbol(symbols[0], "Function")) return ro::members::add_execute(self);
    nb::object cls = live_of(k.obj);
    nb::object made = temporary_class(k.obj, node_of(k.new_symbol), k.new_symbol.attr(qn::name<"module">()));
    nb::object names = nb::getattr(cls, en::kMemberNames), map = nb::getattr(cls, en::kMemberMap), values = nb::getattr(cls, en::kValueMap);
    nb::list grafted = nb::borrow<nb::list>(k.grafted);
    // A refused or failing member leaves the enum as it was.
    auto undo = qn::on_failure([&] { undo_graft(k); });
    nb::object variable = symbol_class("Variable");
    for (nb::handle symbol : symbols) {
        if (!is_instance(symbol, variable)) continue;
        nb::object name = class_key(k.obj, symbol.attr(qn::name<"name">()));
        nb::object member = nb::steal(PyObject_GetAttr(made.ptr(), name.ptr()));
        if (!member.is_valid()) throw nb::python_error();
        if (!is_instance(member, made)) {
            // Not a member (an ignored name, a descriptor): a plain attribute.
            if (PyObject_SetAttr(cls.ptr(), name.ptr(), member.ptr()) < 0) throw nb::python_error();
            grafted.append(name);
            continue;
        }
        nb::object member_name = nb::getattr(member, en::kName);
        if (!equal(member_name, name)) {
            // The new text makes this name an alias: of the live member of
            // the name it names.
            nb::object target = qn::item_or_missing(map, member_name);
            if (!target.is_valid())
                refuse("Cannot add \"" + qn::str_utf8(name) + "\" to enum \"" + qn::str_utf8(full_name_of(k.obj)) +
                       "\": it is an alias of \"" + qn::str_utf8(member_name) + "\", which is not a member");
            if (PyObject_SetAttr(cls.ptr(), name.ptr(), target.ptr()) < 0) throw nb::python_error();
            dict_set(map, name, target);
            grafted.append(name);
            continue;
        }
        nb::object value = nb::getattr(member, en::kValue);
        nb::object holder = value_entry(values, value);
        if (holder.is_valid() && is_live_member(cls, holder))
            refuse("Cannot add member \"" + qn::str_utf8(name) + "\" to enum \"" + qn::str_utf8(full_name_of(k.obj)) +
                   "\": its value " + nb::repr(value).c_str() + " is the value of member \"" +
                   qn::str_utf8(nb::getattr(holder, en::kName)) + "\"");
        if (PyObject_SetAttr(cls.ptr(), name.ptr(), member.ptr()) < 0) throw nb::python_error();
        grafted.append(name);
        nb::setattr(member, "__class__", cls);
        nb::setattr(member, en::kObjClass, cls);
        nb::setattr(member, en::kSortOrder, nb::int_(nb::len(names)));
        if (PyList_Append(names.ptr(), name.ptr()) < 0) throw nb::python_error();
        dict_set(map, name, member);
        if (hashable(value)) dict_set(values, value, member);
        else qn::call_method(nb::getattr(cls, en::kUnhashableValues), qn::name<"append">(), value);
    }
    refresh_flag_masks(cls);
    undo.dismiss();
}

void enum_add_rollback(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    if (nb::len(k.grafted) == 0 && k.installed.recorded) return ro::members::namespace_action_rollback(self);
    undo_graft(k);
    // The enum under its name in its container, as before the action.
    ro::ObjectKernel &o = ro::object_kernel(k.obj);
    if (!o.parent.is_none()) {
        nb::object holder = live_of(o.parent);
        nb::object name = o.key.is_valid() && PyUnicode_Check(o.key.ptr()) ? o.key : nb::object(o.symbol.attr(qn::name<"name">()));
        nb::object now = nb::getattr(holder, name, nb::none());
        if (!now.is(o.py_obj) && PyObject_SetAttr(holder.ptr(), name.ptr(), o.py_obj.ptr()) < 0)
            throw nb::python_error();
    }
}

// EnumAttr

bool enum_attr_matches(nb::handle, nb::handle, nb::handle py_obj, nb::handle) {
    return is_instance(py_obj, enum_base("Enum"));
}

long long enum_attr_get_priority(nb::handle) { return 10000000000LL; }

nb::object enum_attr_get_parent_types(nb::handle) {
    nb::list out;
    out.append(classes().Enum);
    return out;
}

nb::object enum_attr_to_public(nb::handle self) {
    return ro::members::object_to_public_as(self, public_kind("EnumAttr"), nb::kwargs());
}

void enum_attr_update_post_init(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    nb::object member = live_of(k.obj);
    k.old_enum_value = nb::getattr(member, en::kValue);
    k.flag_masks_backup = flag_masks_backup(live_of(ro::object_kernel(k.obj).parent));
}

void enum_attr_update_execute(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    nb::object new_parent = k.new_symbol.attr(qn::name<"parent">());
    if (new_parent.is_none()) qn::raise_object(qn::AssertionError::type());
    nb::object enum_obj = ro::object_kernel(k.obj).parent;
    nb::object cls = live_of(enum_obj);
    nb::object member = live_of(k.obj);
    nb::object made = temporary_class(enum_obj, node_of(new_parent), k.new_symbol.attr(qn::name<"module">()));
    nb::object name = class_key(enum_obj, ro::object_kernel(k.obj).symbol.attr(qn::name<"name">()));
    nb::object fresh = nb::steal(PyObject_GetAttr(made.ptr(), name.ptr()));
    if (!fresh.is_valid()) throw nb::python_error();
    nb::object map = nb::getattr(cls, en::kMemberMap);
    if (!equal(nb::getattr(member, en::kName), name)) {
        // An alias: it names another member now, or stays.
        nb::object target_name = is_instance(fresh, made) ? nb::getattr(fresh, en::kName) : nb::object(name);
        nb::object target = equal(target_name, name) ? nb::object() : qn::item_or_missing(map, target_name);
        if (!target.is_valid())
            refuse("Cannot change alias \"" + qn::str_utf8(name) + "\" of enum \"" + qn::str_utf8(full_name_of(enum_obj)) +
                   "\" into a member of its own");
        if (target.is(member)) return;
        k.old_value = member;
        dict_set(map, name, target);
        qn::compat::type_setattr(cls, name, target);
        return;
    }
    nb::object new_value = nb::getattr(fresh, en::kValue);
    nb::object old_value = nb::getattr(member, en::kValue);
    nb::object member_type = nb::getattr(cls, en::kMemberType);
    if (!member_type.is(nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))) && !equal(new_value, old_value))
        refuse("Cannot change the value of member \"" + qn::str_utf8(name) + "\" of enum \"" +
               qn::str_utf8(full_name_of(enum_obj)) + "\": its members are " + qn::str_utf8(nb::getattr(member_type, "__name__")) +
               " values themselves");
    nb::setattr(member, en::kValue, new_value);
    // Lookup by value follows the member.
    nb::object values = nb::getattr(cls, en::kValueMap);
    nb::object at_old = value_entry(values, old_value);
    if (at_old.is_valid() && at_old.is(member) && !equal(old_value, new_value)) {
        dict_del(values, old_value);
        k.dropped_old_entry = true;
    }
    if (hashable(new_value) && !value_entry(values, new_value).is_valid()) {
        dict_set(values, new_value, member);
        k.added_new_entry = true;
        k.new_value_key = new_value;
    }
    refresh_flag_masks(cls);
}

void enum_attr_update_rollback(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    nb::object enum_obj = ro::object_kernel(k.obj).parent;
    nb::object cls = live_of(enum_obj);
    nb::object member = live_of(k.obj);
    if (k.old_value.is_valid() && !k.old_value.is_none()) {
        nb::object name = class_key(enum_obj, ro::object_kernel(k.obj).symbol.attr(qn::name<"name">()));
        dict_set(nb::getattr(cls, en::kMemberMap), name, k.old_value);
        qn::compat::type_setattr(cls, name, k.old_value);
        k.old_value = nb::none();
        return;
    }
    nb::object values = nb::getattr(cls, en::kValueMap);
    if (k.added_new_entry) {
        nb::object held = value_entry(values, k.new_value_key);
        if (held.is_valid() && held.is(member)) dict_del(values, k.new_value_key);
        k.added_new_entry = false;
    }
    nb::setattr(member, en::kValue, k.old_enum_value);
    if (k.dropped_old_entry) {
        dict_set(values, k.old_enum_value, member);
        k.dropped_old_entry = false;
    }
    restore_flag_masks(cls, k.flag_masks_backup);
}

void enum_attr_delete_post_init(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    nb::object cls = live_of(ro::object_kernel(k.obj).parent);
    k.member_maps_backup = member_maps_backup(cls);
    k.flag_masks_backup = flag_masks_backup(cls);
}

void enum_attr_delete_execute(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    nb::object enum_obj = ro::object_kernel(k.obj).parent;
    nb::object cls = live_of(enum_obj);
    nb::object member = live_of(k.obj);
    nb::object name = class_key(enum_obj, ro::object_kernel(k.obj).symbol.attr(qn::name<"name">()));
    nb::object names = nb::getattr(cls, en::kMemberNames), map = nb::getattr(cls, en::kMemberMap), values = nb::getattr(cls, en::kValueMap);
    // Everything is checked before anything changes.
    bool canonical = PySequence_Contains(names.ptr(), name.ptr()) == 1;
    nb::object value = nb::getattr(member, en::kValue);
    nb::object at_value = canonical ? value_entry(values, value) : nb::object();
    if (canonical) qn::call_method(names, qn::name<"remove">(), name);
    if (qn::item_or_missing(map, name).is_valid()) dict_del(map, name);
    if (at_value.is_valid() && at_value.is(member)) dict_del(values, value);
    if (qn::item_or_missing(qn::own_dict(cls), name).is_valid()) qn::compat::type_setattr(cls, name, nb::handle());
    refresh_flag_masks(cls);
}

void enum_attr_delete_rollback(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    nb::object enum_obj = ro::object_kernel(k.obj).parent;
    nb::object cls = live_of(enum_obj);
    nb::object name = class_key(enum_obj, ro::object_kernel(k.obj).symbol.attr(qn::name<"name">()));
    // Past the enum's refusal, which the tables restored by another rollback
    // of this reload would already raise.
    qn::compat::type_setattr(cls, name, live_of(k.obj));
    restore_member_maps(cls, k.member_maps_backup);
    restore_flag_masks(cls, k.flag_masks_backup);
}

} // namespace members

} // namespace quillon::tarvine::reload_engine::class_objects
