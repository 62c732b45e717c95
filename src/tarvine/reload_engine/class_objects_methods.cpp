// The method kinds of the class kinds: methods and lambdas bound in class
// bodies (initialisers and property accessors have files of their own).
// They derive from the function kinds (member_objects) and compile every
// new definition in the context of its live class (exec_in_class), so that
// private names are mangled as the class body mangles them and the new code
// has the `__class__` cell the loader gives every method, holding the live
// class.
#include "tarvine/reload_engine/class_objects.hpp"
#include "tarvine/reload_engine/engine_ast.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/reload_engine/class_objects_shared.hpp"

#include "tarvine/reload_engine/member_objects.hpp"

#include "qn/compat/frame_access.hpp"
#include "qn/compat/type_version.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/values.hpp"

#include <unordered_set>

namespace quillon::tarvine::reload_engine::class_objects {

namespace sm = code_model::symbol_model;

namespace mo = member_objects;

using namespace detail;

namespace {

using qn::equal;
using qn::is_instance;

long start_line_of(nb::handle symbol) { return sm::start_line_number(symbol); }

bool is_def(nb::handle node) {
    PyTypeObject *t = Py_TYPE(node.ptr());
    nb::handle def = engine_ast::classes().FunctionDef, async_def = engine_ast::classes().AsyncFunctionDef;
    if (t == reinterpret_cast<PyTypeObject *>(def.ptr()) || t == reinterpret_cast<PyTypeObject *>(async_def.ptr()))
        return true;
    return is_instance(node, def) || is_instance(node, async_def);
}

nb::list list_of(nb::handle kind) {
    nb::list out;
    out.append(kind);
    return out;
}

// A function among what `value` holds (itself, a method's or a static or
// class method's __func__, a property's accessors, a __wrapped__ chain)
// that runs `code`.
nb::object function_running(nb::handle value, nb::handle code) {
    for (const nb::object &f : functions_in(value))
        if (PyFunction_GET_CODE(f.ptr()) == code.ptr()) return f;
    return nb::object();
}

// Whether `code` is among the code objects nested in `outer`.
bool holds_code(nb::handle outer, PyObject *code) {
    for (nb::handle c : nb::borrow<nb::tuple>(qn::compat::code_consts(outer)))
        if (PyCode_Check(c.ptr()) && (c.ptr() == code || holds_code(c, code))) return true;
    return false;
}

// Whether the def `node` runs nothing but its defaults when it runs: no
// decorators, no annotations. Such a def needs no bare copy.
bool plain_definition(nb::handle node) {
    if (PyObject_Length(nb::getattr(node, "decorator_list").ptr()) != 0) return false;
    if (!nb::getattr(node, "returns").is_none()) return false;
    nb::object args = nb::getattr(node, "args");
    for (const char *field : {"posonlyargs", "args", "kwonlyargs"})
        for (nb::handle a : nb::getattr(args, field))
            if (!nb::getattr(a, "annotation").is_none()) return false;
    for (const char *field : {"vararg", "kwarg"}) {
        nb::object a = nb::getattr(args, field);
        if (!a.is_none() && !nb::getattr(a, "annotation").is_none()) return false;
    }
    return true;
}

struct Compiled {
    nb::object function;  // the new plain function
    nb::object attribute; // what the class body binds to the name
};

// The definition of `symbol` compiled in the class of `owner` (a Class
// object) and run there on a copy of its namespace. `bare`: a def runs with
// one identity decorator in place of its decorators (what they made lives
// on in the live class; they must not run, register or wrap again). The
// function is the one whose code the compiled class body holds for the
// definition, found by that code object, not by its line (a lambda in a
// decorator or a default starts on the same line).
Compiled compile_definition(nb::handle owner, nb::handle symbol, bool bare) {
    nb::object node = node_of(symbol);
    bool def = is_def(node);
    nb::object run = def && bare && !plain_definition(node) ? mo::bare_definition(node, true) : node;
    // A lambda's statement may bind other names this save changed: it runs
    // once for all of them, as the class body would.
    nb::object result = def ? exec_in_class(owner, run, sm::module_of(symbol), false)
                            : mo::run_definitions(owner, symbol, true);
    nb::object variables = rec::kernel_of<ro::ExecResultKernel>(result, "ExecResult").variables;
    nb::object key = class_key(owner, name_of(symbol));
    nb::object value = qn::item_or_missing(variables, key);
    if (!value.is_valid()) qn::raise<qn::KeyError>("{}", key);
    nb::object body = rec::kernel_of<ro::ExecResultKernel>(result, "ExecResult").code;
    nb::object function;
    if (def) {
        nb::object code = mo::find_nested_code(body, start_line_of(symbol), name_of(symbol));
        if (!code.is_valid()) code = mo::find_nested_code(body, -1, name_of(symbol));
        if (code.is_valid()) function = function_running(value, code);
    } else {
        // Several lambdas may start on the line: the one the name holds is
        // the one whose code the body made.
        for (const nb::object &f : functions_in(value))
            if (holds_code(body, PyFunction_GET_CODE(f.ptr()))) {
                function = f;
                break;
            }
    }
    return {function.is_valid() ? function : nb::none(), value};
}

// Whether `value` was made by the definition whose live function is `function`.
bool leads_to(nb::handle value, nb::handle function) {
    if (function.is_none()) return false;
    for (const nb::object &f : functions_in(value))
        if (f.is(function)) return true;
    return false;
}

} // namespace

namespace members {

// ---- Method

bool method_matches(nb::handle, nb::handle symbol, nb::handle, nb::handle) {
    return sm::is_method(symbol);
}

long long method_get_priority(nb::handle) { return 20; }

nb::object method_get_parent_types(nb::handle) { return list_of(classes().Class); }

nb::object method_get_owner_class(nb::handle self) { return ro::object_kernel(self).parent; }

nb::object method_to_public(nb::handle self) {
    return ro::members::object_to_public_as(self, public_kind("Method"), nb::kwargs());
}

nb::object method_compile_method(nb::handle, nb::handle owner, nb::handle symbol) {
    Compiled made = compile_definition(owner, symbol, false);
    if (made.function.is_none()) qn::raise_object(qn::AssertionError::type());
    return nb::make_tuple(made.function, made.attribute);
}

nb::object method_compile_function(nb::handle self, nb::handle symbol, nb::handle parent, nb::handle) {
    nb::object owner = parent.is_none() ? nb::object(ro::object_kernel(self).parent) : nb::borrow(parent);
    return compile_definition(owner, symbol, true).function;
}

namespace {

// The new function of a def whose default values stay the live function's:
// its code compiled in the class, and nothing run (neither decorators nor
// defaults nor annotations, which the update would not take). Its
// `__class__` cell holds the live class. Invalid when the code takes other
// free variables (a class inside a function).
nb::object function_of_code(nb::handle owner, nb::handle symbol, nb::handle node, long line) {
    nb::object body = compile_in_class(owner, node, sm::module_of(symbol));
    nb::object name = engine_ast::name(node);
    nb::object code = mo::find_nested_code(body, line, name);
    if (!code.is_valid()) code = mo::find_nested_code(body, -1, name);
    if (!code.is_valid()) return nb::object();
    nb::object names = qn::compat::code_freevars(code);
    PyObject *freevars = names.ptr();
    Py_ssize_t n = PyTuple_GET_SIZE(freevars);
    nb::object closure = nb::steal(PyTuple_New(n));
    if (!closure.is_valid()) throw nb::python_error();
    nb::object cls = live_of(owner);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(freevars, i), "__class__") != 0) return nb::object();
        PyObject *cell = PyCell_New(cls.ptr()); // new reference, owned by the tuple
        if (!cell) throw nb::python_error();
        PyTuple_SET_ITEM(closure.ptr(), i, cell);
    }
    nb::object globals = ro::get_namespace(ro::object_kernel(owner).module);
    nb::object fn = nb::steal(PyFunction_NewWithQualName(code.ptr(), globals.ptr(),
                                                         qn::compat::code_qualname(qn::compat::as_code(code))));
    if (!fn.is_valid()) throw nb::python_error();
    if (n > 0 && PyFunction_SetClosure(fn.ptr(), closure.ptr()) < 0) throw nb::python_error();
    return fn;
}

} // namespace

nb::object method_update_build_new_function(nb::handle self, nb::handle old_function) {
    mo::FunctionUpdateKernel &k = mo::function_update_kernel(self);
    // Nothing of the definition but its code is taken when its default
    // values are written as before: compiling it is enough.
    if (!k.defaults_changed) {
        nb::object info = node_info_of(k.new_symbol);
        nb::object node = sm::info_node(info);
        if (is_def(node)) {
            nb::object fn = function_of_code(k.scope, k.new_symbol, node,
                                             nb::cast<long>(sm::info_start_line(info)));
            if (fn.is_valid()) return fn;
        }
    }
    return mo::compile_function(k.obj, k.new_symbol, k.scope, old_function);
}

// A method whose decorators changed: its definition runs again in the class
// (decorators and all), and what it binds takes the old object's place in
// the class and in every dict that holds the old one.
void method_deep_update_execute(nb::handle self) {
    ro::ActionKernel &k = ro::action_kernel(self);
    mo::FunctionKernel &o = mo::function_kernel(k.obj);
    nb::object owner = o.parent;
    nb::object result = mo::run_definitions(owner, k.new_symbol, false);
    nb::object key = o.key.is_valid() && PyUnicode_Check(o.key.ptr()) ? o.key : class_key(owner, name_of(o.symbol));
    nb::object fresh = qn::item_or_missing(rec::kernel_of<ro::ExecResultKernel>(result, "ExecResult").variables, key);
    if (!fresh.is_valid()) qn::raise<qn::KeyError>("{}", key);
    if (leads_to(o.py_obj, o.function)) ro::members::deep_update_replace_references(self, o.py_obj, fresh);
    nb::object now = qn::item_or_missing(qn::own_dict(live_of(owner)), key);
    if (!now.is_valid() || !now.is(fresh)) mo::rebind_name(k, fresh);
}

void method_deep_update_rollback(nb::handle self) { mo::members::function_deep_update_rollback(self); }

// ---- LambdaMethod

bool lambda_method_matches(nb::handle, nb::handle symbol, nb::handle py_obj, nb::handle container) {
    return mo::members::lambda_matches(mo::classes().Lambda, symbol, py_obj, container);
}

long long lambda_method_get_priority(nb::handle) { return ro::kind_priority(mo::classes().Lambda) + 10; }

nb::object lambda_method_get_parent_types(nb::handle) { return list_of(classes().Class); }

nb::object lambda_method_to_public(nb::handle self) {
    return ro::members::object_to_public_as(self, public_kind("LambdaMethod"), nb::kwargs());
}

} // namespace members

} // namespace quillon::tarvine::reload_engine::class_objects
