// The class context: new code of a class's members compiled and run as
// the live class's own body code, and the class written from the result.
#include "tarvine/reload_engine/class_objects.hpp"
#include "tarvine/reload_engine/engine_ast.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/reload_engine/class_objects_shared.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/reload_engine/module_objects.hpp"
#include "tarvine/utils/ast_utils.hpp"
#include "tarvine/utils/code.hpp"

#include "qn/compat/frame_access.hpp"
#include "qn/compat/instance_dict.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/values.hpp"
#include "tarvine/public.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_set>

namespace quillon::tarvine::reload_engine::class_objects {

namespace sm = code_model::symbol_model;

namespace detail {

using qn::equal;
using qn::is_instance;

const log_manager::ModuleLogger &logger() {
    return log_manager::module_logger(modules::tarvine_reload_engine_class_objects);
}

void dict_set(nb::handle d, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// A missing key raises KeyError, so the callers look the key up before they delete it.
void dict_del(nb::handle d, nb::handle key) {
    if (PyDict_DelItem(d.ptr(), key.ptr()) < 0) throw nb::python_error();
}

nb::object public_kind(const char *name) { return public_kinds::public_class(name); }

nb::object node_info_of(nb::handle symbol) { return sm::node_info_of(symbol); }

nb::object node_of(nb::handle symbol) { return sm::symbol_node(symbol); }

nb::object name_of(nb::handle symbol) { return sm::name_of(symbol); }

nb::object live_of(nb::handle obj) { return ro::object_kernel(obj).py_obj; }

// The live class's own attribute dict (the namespace its class body made).

bool is_class_object(nb::handle obj) {
    const Classes &c = classes();
    return c.Class.is_valid() && is_instance(obj, c.Class);
}

nb::object module_path(nb::handle module) { return module_objects::module_path(module); }

nb::object owner_class(nb::handle obj) { return live_of(ro::object_kernel(obj).parent); }

nb::object module_path_of(nb::handle obj) {
    return sm::path_of_module(module_objects::module_kernel(ro::object_kernel(obj).module).symbol);
}

nb::object make_result(nb::handle code, nb::handle variables, nb::handle before) {
    nb::object result = ro::action_classes().ExecResult(code, variables);
    rec::kernel_of<ro::ExecResultKernel>(result).before = nb::borrow(before);
    return result;
}

} // namespace detail

using namespace detail;

namespace {

qn::ModuleState<Classes> g_classes(modules::tarvine_reload_engine_class_objects);

using qn::equal;
using qn::is_instance;

// Whether the module's text starts with `from __future__ import
// annotations`: future imports stand first (after a docstring), so the
// statements after them are not looked at.
bool postpones_annotations(nb::handle module, nb::handle module_symbol) {
    if (module_symbol.is_none()) return module_objects::module_kernel(module).future_annotations;
    nb::object tree = sm::symbol_node(module_symbol);
    nb::handle import_from = engine_ast::classes().ImportFrom, expr = engine_ast::classes().Expr;
    bool first = true;
    for (nb::handle stmt : nb::borrow<nb::list>(engine_ast::body(tree))) {
        // Only the very first statement may be a docstring; a string expression further down falls
        // through to the import test and ends the search.
        if (first && is_instance(stmt, expr) && PyUnicode_Check(nb::getattr(engine_ast::value(stmt), "value", nb::none()).ptr())) {
            first = false;
            continue; // the docstring
        }
        first = false;
        if (!is_instance(stmt, import_from)) return false;
        nb::object from = engine_ast::module(stmt);
        if (from.is_none() || !from.equal(nb::str("__future__"))) return false;
        // A future import of other features does not end the search: after "from __future__ import
        // division" the next statement is still looked at, while "import os" gives false at once.
        for (nb::handle alias : nb::borrow<nb::list>(engine_ast::names(stmt)))
            if (engine_ast::name(alias).equal(nb::str("annotations"))) return true;
    }
    return false;
}

// The code object named `name` among the constants of `code`.
nb::object nested_code(nb::handle code, nb::handle name) {
    // Only the direct constants are searched, so a caller goes down one class per call: for a
    // method in A.B it finds A in the module code, then B in the code of A.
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
    // names must not be empty, or no class is made. Bases, keywords and decorators stay empty
    // because only the body code is taken from the compiled template; the wrapping class
    // statements themselves never run.
    nb::handle cls_def = engine_ast::classes().ClassDef;
    nb::object lineno = engine_ast::lineno(node);
    nb::object end_lineno = nb::getattr(node, "end_lineno", nb::none());
    if (end_lineno.is_none()) end_lineno = lineno;
    nb::object end_col = nb::getattr(node, "end_col_offset", nb::none());
    if (end_col.is_none()) end_col = nb::int_(0);
    nb::object zero = nb::int_(0);
    nb::list body;
    body.append(node);
    nb::object made;
    // Built from the inside out: for names A, B and a def f, the first pass makes B around f, the
    // second makes A around B, and A is returned.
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
    // The climb ends at a parent that is None or not a class object. The names are gathered
    // innermost first, so they are reversed before they are returned.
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
        // A comprehension's code can also carry CO_NEWLOCALS, so the flag test below cannot tell
        // it from a function and its name has to.
        if (!PyCode_Check(c) || is_comprehension(c)) continue;
        nb::object flags = nb::getattr(c, "co_flags");
        if (!(nb::cast<long>(flags) & CO_NEWLOCALS)) continue; // a nested class's body
        out.push_back(c);
    }
    return out;
}

nb::object code_functions_of(nb::handle module) { return module_objects::module_kernel(module).code_functions; }

} // namespace

ClassActionKernel &class_action_kernel(nb::handle action) {
    return rec::kernel_of<ClassActionKernel>(action, "class action");
}

const Classes &classes() { return g_classes.get(); }
void install_classes(nb::handle module, Classes c) { g_classes.install(module, std::make_unique<Classes>(std::move(c))); }

// ---- class context

std::string mangled(const std::string &name, const std::string &class_name) {
    // Follows Python's private name rule: __x in class _Foo becomes _Foo__x, since the leading
    // underscores of the class name are dropped. __init__, dotted names and names in a class
    // called only by underscores stay as they are.
    if (name.size() < 3 || name[0] != '_' || name[1] != '_') return name;
    if (name[name.size() - 1] == '_' && name[name.size() - 2] == '_') return name;
    if (name.find('.') != std::string::npos) return name;
    size_t start = class_name.find_first_not_of('_');
    if (start == std::string::npos) return name;
    return "_" + class_name.substr(start) + name;
}

nb::object class_key(nb::handle owner, nb::handle name) {
    // Gives the key under which the class body stores the name. A key that is not text, or that
    // mangling leaves alone, comes back as the same object.
    if (!PyUnicode_Check(name.ptr())) return nb::borrow(name);
    std::string text = nb::borrow<nb::str>(name).c_str();
    std::string m = mangled(text, qn::str_utf8(class_name_of(owner)));
    if (m == text) return nb::borrow(name);
    return nb::str(m.c_str());
}

std::vector<nb::object> functions_in(nb::handle value, size_t limit) {
    std::vector<nb::object> out;
    // A depth-first walk with its own stack. It opens bound methods, static and class methods,
    // properties, functions among positional defaults and __wrapped__ links, so a decorated
    // function is found along with its wrapper.
    std::vector<nb::object> stack{nb::borrow(value)};
    std::unordered_set<PyObject *> seen;
    auto push = [&](PyObject *v) {
        if (v && v != Py_None) stack.push_back(nb::borrow(v));
    };
    // Two bounds keep the walk short: at most limit functions are returned and at most 4 * limit
    // distinct objects are visited, so a limit of 8 visits no more than 32.
    while (!stack.empty() && out.size() < limit && seen.size() < 4 * limit) {
        nb::object v = std::move(stack.back());
        stack.pop_back();
        // An object met before is dropped, which ends cycles such as a __wrapped__ that leads back
        // to its own wrapper.
        if (!seen.insert(v.ptr()).second) continue;
        PyObject *p = v.ptr();
        if (PyFunction_Check(p)) {
            // There is no continue in this branch: a function can also carry __wrapped__ in its
            // own dict, so it goes on to the lookup below.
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
    // A method that uses super() or __class__ reads its class from a closure cell, so changing the
    // cell moves the method to the other class. Cells with any other content are left alone, and
    // functions sharing a cell change together.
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
    // Functions are matched by the identity of their code object: only those whose code is a
    // constant of this body count, so an old function still in the namespace or one imported from
    // elsewhere is not registered.
    std::vector<PyObject *> wanted = function_codes(code);
    if (wanted.empty()) return;
    nb::object map = code_functions_of(module);
    std::unordered_set<PyObject *> found;
    for (auto [key, value] : nb::borrow<nb::dict>(namespace_)) {
        if (before.is_valid()) {
            nb::object was = qn::item_or_missing(before, key);
            // With before given, an entry that still holds the same object was not made by this
            // run.
            if (was.is_valid() && was.is(value)) continue;
        }
        for (const nb::object &f : functions_in(value)) {
            PyObject *c = PyFunction_GET_CODE(f.ptr()); // borrowed
            if (std::find(wanted.begin(), wanted.end(), c) == wanted.end()) continue;
            qn::call_method(map, qn::name<"register">(), f);
            // A set of code objects, not a count of entries: with g = f both names lead to one
            // code, which must not hide that another one is still to be found.
            found.insert(c);
        }
    }
    // A function that only a decorator's registry holds: the heap knows it.
    if (found.size() < wanted.size()) qn::call_method(map, qn::name<"scan_code">(), code);
}

// Runs one statement as if it stood in the body of the live class and returns the resulting
// namespace; the class's own dict is not written here. With push set, the functions it made are
// also registered with the module.
nb::object exec_in_class(nb::handle owner, nb::handle node, nb::handle module_symbol, bool push) {
    ro::require_node(node, engine_ast::classes().stmt);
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
    // Taken before __annotations__ is swapped for a copy, so it keeps the original objects that
    // the later steps compare with and restore.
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
            // Unwraps the template down to the innermost class body, which is the only code that
            // runs; module names come from globals and class names from ns.
            for (const nb::object &name : names) body = nested_code(body, name);
            utils::code::exec_code(body, globals, ns);
        },
        path);
    // What the class body machinery leaves for type() to take.
    nb::object cell = qn::item_or_missing(ns, qn::name<"__classcell__">());
    // No type() call takes this body's cell, so it is filled here; otherwise super() without
    // arguments in the new methods would find it empty. The entry itself must not end up as a
    // class attribute.
    if (cell.is_valid()) {
        if (PyCell_Check(cell.ptr()) && PyCell_Set(cell.ptr(), live.ptr()) < 0) throw nb::python_error();
        dict_del(ns, qn::name<"__classcell__">());
    }
    // The template's body sets both names itself. Old values are put back, and a name the class
    // did not have is removed: __qualname__ is normally absent from a class's dict, so it goes.
    for (nb::handle name : {qn::name<"__qualname__">(), qn::name<"__module__">()}) {
        nb::object was = qn::item_or_missing(before, name);
        if (was.is_valid()) dict_set(ns, name, was);
        else if (qn::item_or_missing(ns, name).is_valid()) dict_del(ns, name);
    }
    // When the statement left the annotations equal, the original dict goes back in, so a
    // comparison by identity sees no change. If x: int was added, the copy differs and stays.
    if (annotations.is_valid()) {
        nb::object now = qn::item_or_missing(ns, qn::name<"__annotations__">());
        if (now.is_valid() && !now.is(annotations) && PyDict_CheckExact(now.ptr()) && equal(now, annotations))
            dict_set(ns, qn::name<"__annotations__">(), annotations);
    }
    if (push) register_functions(module, body, ns, before);
    return make_result(body, ns, before);
}

// Wraps and instruments the node like exec_in_class but executes nothing: the caller gets the code
// of the innermost class body.
nb::object compile_in_class(nb::handle owner, nb::handle node, nb::handle module_symbol) {
    ro::require_node(node, engine_ast::classes().stmt);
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
            nb::object mod = nb::steal(PyObject_CallNoArgs(engine_ast::classes().Module.ptr()));
            if (!mod.is_valid()) throw nb::python_error();
            nb::list stmts;
            stmts.append(run);
            if (PyObject_SetAttr(mod.ptr(), qn::name<"body">().ptr(), stmts.ptr()) < 0 ||
                PyObject_SetAttr(mod.ptr(), qn::name<"type_ignores">().ptr(), nb::list().ptr()) < 0)
                throw nb::python_error();
            PyObject *compile = PyDict_GetItemString(PyEval_GetBuiltins(), "compile"); // borrowed
            if (!compile) qn::raise<qn::RuntimeError>("no builtin compile");
            // The final 1 is dont_inherit: the compiler flags of whatever Python code is running
            // at this moment must not leak into the compile, so only the future flag given here
            // counts.
            body = nb::steal(PyObject_CallFunction(compile, "OOsii", mod.ptr(), path.ptr(), "exec",
                                                   future ? 0x1000000 : 0, 1)); // CO_FUTURE_ANNOTATIONS
            if (!body.is_valid()) throw nb::python_error();
            if (instrumented) body = seams::settle_instrumented_lines(body);
            for (const nb::object &name : names) body = nested_code(body, name);
        },
        path);
    return body;
}

// Makes a class from the node without binding it in the live class or module. A class nested in
// another class runs in a copy of the parent's namespace; one anywhere else runs against the
// module's namespace with its own locals.
nb::object temporary_class(nb::handle obj, nb::handle class_node, nb::handle module_symbol) {
    ro::require_node(class_node, engine_ast::classes().ClassDef);
    ro::ObjectKernel &k = ro::object_kernel(obj);
    nb::object name = engine_ast::name(class_node);
    if (!k.parent.is_none() && is_class_object(k.parent)) {
        nb::object result = exec_in_class(k.parent, class_node, module_symbol, false);
        // The nested class is stored under its mangled name: __Inner in Outer is found as
        // _Outer__Inner.
        nb::object made = qn::item_or_missing(nb::getattr(result, "variables"), class_key(k.parent, name));
        if (!made.is_valid()) qn::raise<qn::KeyError>("{}", name);
        return made;
    }
    nb::object module = k.module;
    nb::object path = module_path(module);
    nb::object run = ro::instrument_node(obj, class_node, module_symbol);
    bool instrumented = !run.is(class_node);
    // A separate locals dict takes the new class, so the module's entry of that name keeps the
    // live one.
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
    // A copy, because deleting attributes changes the class's own dict during the loop over it.
    nb::object live = qn::dict_copy(qn::own_dict(cls));
    // The names type() fills itself are neither assigned nor deleted.
    auto internal = [](nb::handle name, bool) {
        if (!PyUnicode_Check(name.ptr())) return false;
        for (const char *n : {"__module__", "__doc__", "__dict__", "__weakref__"})
            if (PyUnicode_CompareWithASCIIString(name.ptr(), n) == 0) return true;
        return false;
    };
    // One failed write does not stop the others: the first error is kept and thrown at the end. An
    // exception that qn::is_exception rejects leaves at once, with the rest unwritten.
    std::optional<nb::python_error> first;
    auto attempt = [&](auto &&write) {
        try {
            write();
        } catch (nb::python_error &e) {
            if (!qn::is_exception(e)) throw;
            if (!first) first.emplace(std::move(e));
        }
    };
    // Deletions come first. With live names a, b and wanted names b, c, this loop removes a; the
    // next one sets c, and b only if its object differs.
    for (auto [name, value] : nb::borrow<nb::dict>(live)) {
        if (internal(name, true) || qn::item_or_missing(wanted, name).is_valid()) continue;
        attempt([&] {
            // Goes through the class's attribute protocol rather than its dict, so the type's
            // slots and caches stay in step and a metaclass can refuse.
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

} // namespace quillon::tarvine::reload_engine::class_objects
