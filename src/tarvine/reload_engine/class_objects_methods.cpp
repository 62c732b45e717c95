// The method kinds of the class kinds: methods, initialisers, lambdas bound
// in class bodies and property accessors. They derive from the function
// kinds (member_objects) and compile every new definition in the context of
// its live class (exec_in_class), so that private names are mangled as the
// class body mangles them and the new code has the `__class__` cell the
// loader gives every method, holding the live class.
#include "tarvine/reload_engine/class_objects.hpp"

#include "module_names.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/reload_engine/member_objects.hpp"
#include "tarvine/reload_engine/module_objects.hpp"
#include "tarvine/runtime_config.hpp"

#include "qn/compat/frame_access.hpp"
#include "qn/compat/type_version.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/scope.hpp"
#include "qn/values.hpp"

#include <unordered_set>

namespace quillon::tarvine::reload_engine::class_objects {

namespace mo = member_objects;
namespace rc = runtime_config;

namespace {

const log_manager::ModuleLogger &logger() {
    return log_manager::module_logger(modules::tarvine_reload_engine_class_objects);
}

using qn::equal;
using qn::is_instance;

nb::object symbol_class(const char *name) { return qn::import(modules::tarvine_code_model_symbol_model).attr(name); }
nb::object public_kind(const char *name) { return qn::import(modules::tarvine_public).attr(name); }
nb::object node_info_of(nb::handle symbol) { return symbol.attr(qn::name<"node_info">()); }
nb::object node_of(nb::handle symbol) { return node_info_of(symbol).attr(qn::name<"node">()); }
long start_line_of(nb::handle symbol) { return nb::cast<long>(node_info_of(symbol).attr(qn::name<"start_line">())); }
nb::object name_of(nb::handle symbol) { return symbol.attr(qn::name<"name">()); }
nb::object live_of(nb::handle obj) { return ro::object_kernel(obj).py_obj; }

bool is_def(nb::handle node) {
    PyTypeObject *t = Py_TYPE(node.ptr());
    nb::object ast = qn::kept_module("ast");
    nb::object def = ast.attr("FunctionDef"), async_def = ast.attr("AsyncFunctionDef");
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
    nb::object result = def ? exec_in_class(owner, run, symbol.attr(qn::name<"module">()), false)
                            : mo::run_definitions(owner, symbol, true);
    nb::object variables = result.attr(qn::name<"variables">());
    nb::object key = class_key(owner, name_of(symbol));
    nb::object value = qn::item_or_missing(variables, key);
    if (!value.is_valid()) qn::raise<qn::KeyError>("{}", key);
    nb::object body = result.attr(qn::name<"code">());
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

// The live class of a method object (its parent's live object).
nb::object owner_class(nb::handle obj) { return live_of(ro::object_kernel(obj).parent); }

nb::object module_path_of(nb::handle obj) {
    return module_objects::module_kernel(ro::object_kernel(obj).module).symbol.attr(qn::name<"path">());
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
    return is_instance(symbol, symbol_class("Method"));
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
    nb::object body = compile_in_class(owner, node, symbol.attr(qn::name<"module">()));
    nb::object name = node.attr(qn::name<"name">());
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
        nb::object node = info.attr(qn::name<"node">());
        if (is_def(node)) {
            nb::object fn = function_of_code(k.scope, k.new_symbol, node,
                                             nb::cast<long>(info.attr(qn::name<"start_line">())));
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
    nb::object fresh = qn::item_or_missing(result.attr(qn::name<"variables">()), key);
    if (!fresh.is_valid()) qn::raise<qn::KeyError>("{}", key);
    if (leads_to(o.py_obj, o.function)) ro::members::deep_update_replace_references(self, o.py_obj, fresh);
    nb::object now = qn::item_or_missing(qn::own_dict(live_of(owner)), key);
    if (!now.is_valid() || !now.is(fresh)) mo::rebind_name(k, fresh);
}

void method_deep_update_rollback(nb::handle self) { mo::members::function_deep_update_rollback(self); }

// ---- InitMethod

bool init_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container) {
    if (!method_matches(cls, symbol, py_obj, container)) return false;
    nb::object name = name_of(symbol);
    return PyUnicode_Check(name.ptr()) && (PyUnicode_CompareWithASCIIString(name.ptr(), "__init__") == 0 ||
                                           PyUnicode_CompareWithASCIIString(name.ptr(), "__post_init__") == 0);
}

long long init_get_priority(nb::handle) { return ro::kind_priority(classes().Method) + 10; }

long init_update_get_order(nb::handle) { return 100; }

namespace {

nb::object g_registry_type; // quillon.fast's InstanceRegistry, immortal

nb::handle registry_type() {
    if (!g_registry_type.is_valid())
        g_registry_type = qn::import(modules::fast_code_model_source).attr("InstanceRegistry");
    return g_registry_type;
}

bool unit_tests() {
    nb::object t = rc::test_type();
    return !t.is_none() && equal(t, nb::str("unit"));
}

// The initialiser on one instance, under the user-code guard; a UserError
// (a runtime guard inside the initialiser already reported it) is dropped.
void run_initialiser(nb::handle function, nb::handle instance, nb::handle path, bool wrap_error) {
    errors::run_user_code(
        [&] {
            try {
                function(instance);
            } catch (nb::python_error &e) {
                if (!e.matches(errors::user_error())) throw;
            }
        },
        path, wrap_error);
}

} // namespace

namespace {

// Whether `function` can be called with the instance alone.
bool takes_only_instance(nb::handle function) {
    nb::handle code = PyFunction_GET_CODE(function.ptr());
    if (qn::compat::code_flags(code) & (CO_VARARGS | CO_VARKEYWORDS)) return false;
    PyObject *defaults = PyFunction_GET_DEFAULTS(function.ptr()); // borrowed
    Py_ssize_t defaulted = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    if (qn::compat::code_argcount(code) - defaulted != 1) return false;
    int kwonly = qn::compat::code_kwonlyargcount(code);
    PyObject *kwdefaults = PyFunction_GET_KW_DEFAULTS(function.ptr()); // borrowed
    return kwonly == 0 || (kwdefaults && PyDict_GET_SIZE(kwdefaults) == kwonly);
}

// Whether the code calls on to an initialiser of that name (super().__init__(),
// or a base's).
bool calls_on(nb::handle function, nb::handle name) {
    PyObject *names = qn::compat::code_global_names(PyFunction_GET_CODE(function.ptr())); // borrowed
    return PySequence_Contains(names, name.ptr()) == 1;
}

// The initialiser named `name` that making an instance of `type` runs,
// when it runs the edited `function` of `owner`: `type`'s own lookup of
// the name, found as that function, or as an initialiser of a subclass
// whose chain of calls of that name reaches it. Invalid when it does not.
nb::object initialiser_reaching(nb::handle type, nb::handle owner, nb::handle function, nb::handle name) {
    nb::object mro = nb::borrow(reinterpret_cast<PyTypeObject *>(type.ptr())->tp_mro);
    nb::object first;
    for (nb::handle cls : nb::borrow<nb::tuple>(mro)) {
        if (!PyType_Check(cls.ptr())) return nb::object();
        nb::object init = qn::item_or_missing(qn::own_dict(cls), name);
        if (!init.is_valid()) continue;
        if (cls.is(owner)) {
            if (!init.is(function)) return nb::object();
            return first.is_valid() ? first : init;
        }
        if (!PyFunction_Check(init.ptr()) || !calls_on(init, name)) return nb::object();
        if (!first.is_valid()) {
            if (!takes_only_instance(init)) return nb::object();
            first = init;
        }
    }
    return nb::object();
}

// The registries that may hold instances of `cls`: the one its lookup
// finds (its own or a base's) and those of its subclasses, each once.
std::vector<nb::object> registries_of(nb::handle cls, nb::handle name) {
    std::vector<nb::object> out;
    auto add = [&](nb::handle registry) {
        if (!registry.is_valid() || !registry.type().is(registry_type())) return;
        for (const nb::object &r : out)
            if (r.is(registry)) return;
        out.push_back(nb::borrow(registry));
    };
    add(nb::getattr(cls, name, nb::none()));
    std::vector<nb::object> pending{nb::borrow(cls)};
    std::unordered_set<PyObject *> seen{cls.ptr()};
    while (!pending.empty()) {
        nb::object c = std::move(pending.back());
        pending.pop_back();
        add(qn::item_or_missing(qn::own_dict(c), name));
        for (nb::handle sub : qn::call_method(c, qn::name<"__subclasses__">()))
            if (seen.insert(sub.ptr()).second) pending.push_back(nb::borrow(sub));
    }
    return out;
}

} // namespace

namespace {

// One re-run: an instance, the initialiser that making it runs, and the
// action whose edit it follows.
struct InitRun {
    nb::object instance, init, action;
};

// The live instances that the instrumentation recorded and that making
// them runs the initialiser edited by `action`, with the initialiser each
// runs: its class's own, which may call on to the edited one
// (super().__init__()). An instance in `done` is left out; one taken is
// added.
void collect_runs(nb::handle action, std::unordered_set<PyObject *> &done, std::vector<InitRun> &out) {
    ro::ActionKernel &k = ro::action_kernel(action);
    nb::object cls = live_of(k.scope);
    nb::object function = live_of(k.obj);
    nb::object init_name = name_of(ro::object_kernel(k.obj).symbol);
    // Only the tracker's own registries: an attribute of the program's under
    // that name is not a list of instances to call code on.
    nb::str registry_name(nb::getattr(classes().InitMethod, "instances_attr"));
    size_t first = out.size();
    for (const nb::object &registry : registries_of(cls, registry_name)) {
        for (nb::handle ref : qn::call_method(registry, qn::name<"values">())) {
            if (!PyWeakref_CheckRefExact(ref.ptr())) continue;
            PyObject *inst = PyWeakref_GetObject(ref.ptr()); // borrowed
            if (!inst || inst == Py_None || done.count(inst) || !is_instance(inst, cls)) continue;
            nb::object init =
                initialiser_reaching(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(inst))), cls, function, init_name);
            if (!init.is_valid()) continue;
            done.insert(inst);
            out.push_back({nb::borrow(inst), init, nb::borrow(action)});
        }
    }
    if (out.size() > first)
        logger().debug(nb::str("Re-running {} on {} instances").format(nb::getattr(cls, "__qualname__"), out.size() - first));
}

// Runs each initialiser on its instance. `undo_own`: the actions are not
// recorded yet, so a failing re-run undoes its action's swap itself.
void rerun(const std::vector<InitRun> &runs, bool undo_own) {
    for (const InitRun &r : runs) {
        nb::object path = module_path_of(ro::action_kernel(r.action).obj);
        if (unit_tests()) {
            // Unit tests run each re-run on a thread of its own, unwaited.
            nb::object target = nb::cpp_function([init = r.init, inst = r.instance, path] {
                run_initialiser(init, inst, path, false);
            });
            nb::object thread = qn::kept_module("threading")
                                    .attr("Thread")(nb::arg("target") = target, nb::arg("daemon") = true,
                                                    nb::arg("name") = "init-reload");
            thread.attr("start")();
            continue;
        }
        // A failing re-run fails the reload as the user's error, shown and
        // rolled back.
        auto undo = qn::on_failure([&] {
            if (undo_own) mo::members::function_update_rollback(r.action);
        });
        run_initialiser(r.init, r.instance, path, true);
        undo.dismiss();
    }
}

// The initialiser updates whose re-runs wait for the end of the module
// update's actions.
thread_local std::vector<nb::object> *t_init_updates = nullptr;

} // namespace

} // namespace members

InitRuns::InitRuns() : owner_(members::t_init_updates == nullptr) {
    if (owner_) members::t_init_updates = new std::vector<nb::object>();
}

InitRuns::~InitRuns() {
    if (!owner_) return;
    delete members::t_init_updates; // the GIL is held: the update that made it runs
    members::t_init_updates = nullptr;
}

void InitRuns::run() {
    if (!owner_ || members::t_init_updates->empty()) return;
    std::vector<nb::object> updates = std::move(*members::t_init_updates);
    members::t_init_updates->clear();
    // In the actions' order, each instance once; chosen once every edited
    // initialiser has its new code, since that decides which one reaches.
    std::unordered_set<PyObject *> done;
    std::vector<members::InitRun> runs;
    for (const nb::object &u : updates) members::collect_runs(u, done, runs);
    // Every action is recorded by now: a failure rolls them all back.
    members::rerun(runs, false);
}

namespace members {

// The new initialiser runs again on the live instances that the
// instrumentation recorded and that making them runs it, each once: at the
// end of the module update's actions when one performs it, else at once.
// An instance whose class's own initialiser calls on to the edited one
// (super().__init__()) runs its own, as making it again would; one whose
// initialiser does not reach the edited one is left alone.
void init_update_post_execute(nb::handle self) {
    ro::members::action_post_execute(self);
    logger().info(nb::str("Re-executing {} ").format(nb::getattr(self, "name")));
    if (t_init_updates) {
        t_init_updates->push_back(nb::borrow(self));
        return;
    }
    std::unordered_set<PyObject *> done;
    std::vector<InitRun> runs;
    collect_runs(self, done, runs);
    rerun(runs, true);
}

// ---- LambdaMethod

bool lambda_method_matches(nb::handle, nb::handle symbol, nb::handle py_obj, nb::handle container) {
    return mo::members::lambda_matches(mo::classes().Lambda, symbol, py_obj, container);
}

long long lambda_method_get_priority(nb::handle) { return ro::kind_priority(mo::classes().Lambda) + 10; }

nb::object lambda_method_get_parent_types(nb::handle) { return list_of(classes().Class); }

nb::object lambda_method_to_public(nb::handle self) {
    return ro::members::object_to_public_as(self, public_kind("LambdaMethod"), nb::kwargs());
}

// ---- PropertyMethod and its three kinds

bool property_matches(nb::handle cls, nb::handle symbol, nb::handle, nb::handle) {
    if (!is_instance(symbol, symbol_class("PropertyMethod"))) return false;
    return equal(symbol.attr(qn::name<"accessor_type">()), nb::getattr(cls, "accessor_kind"));
}

long long property_get_priority(nb::handle) { return ro::kind_priority(classes().Method) + 10; }

nb::object property_get_property(nb::handle self) {
    return nb::getattr(owner_class(self), class_key(ro::object_kernel(self).parent, name_of(ro::object_kernel(self).symbol)));
}

nb::object property_to_public(nb::handle self) {
    nb::object kind = nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))), "type_name");
    return ro::members::object_to_public_as(self, public_kind(nb::str(kind).c_str()), nb::kwargs());
}

namespace {
nb::object property_name(ro::ActionKernel &k) {
    ro::ObjectKernel &o = ro::object_kernel(k.obj);
    return class_key(o.parent, name_of(o.symbol));
}
} // namespace

void property_delete_post_init(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    k.old_value = property_get_property(k.obj);
    k.old_value_own = qn::item_or_missing(qn::own_dict(live_of(k.parent)), property_name(k)).is_valid();
}

nb::object property_delete_build_property(nb::handle) { qn::raise<qn::NotImplementedError>(""); }

namespace {
rec::Override<nb::object(nb::handle)> g_build_property("build_property");

nb::object build_property_of(nb::handle self) {
    if (auto *d = g_build_property.direct(self)) return d(self);
    return qn::call_method(self, g_build_property.name());
}

// A removal of the getter took the whole property already (its own Delete
// ran first in this update): the setter's and the deleter's have nothing
// left to take.
bool taken_with_getter(ClassActionKernel &k) {
    return k.old_value_own && !qn::item_or_missing(qn::own_dict(live_of(k.parent)), property_name(k)).is_valid();
}
} // namespace

void property_delete_execute(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    if (taken_with_getter(k)) {
        k.skipped = true;
        return;
    }
    nb::object made = build_property_of(self);
    nb::object cls = live_of(k.parent), name = property_name(k);
    // A property made outside a class body learns its name only when told:
    // its errors name it ("property 'v' of 'K' object has no setter").
    if (PyObject_TypeCheck(made.ptr(), &PyProperty_Type)) {
        PyObject *args[] = {made.ptr(), cls.ptr(), name.ptr()};
        nb::object done = nb::steal(PyObject_VectorcallMethod(qn::name<"__set_name__">().ptr(), args,
                                                              3, nullptr));
        if (!done.is_valid()) throw nb::python_error();
    }
    if (PyObject_SetAttr(cls.ptr(), name.ptr(), made.ptr()) < 0) throw nb::python_error();
}

void property_delete_rollback(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    if (k.skipped) {
        k.skipped = false;
        return;
    }
    if (PyObject_SetAttr(live_of(k.parent).ptr(), property_name(k).ptr(), k.old_value.ptr()) < 0)
        throw nb::python_error();
}

void property_get_delete_execute(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    if (PyObject_DelAttr(live_of(k.parent).ptr(), property_name(k).ptr()) < 0) throw nb::python_error();
}

nb::object property_set_delete_build_property(nb::handle self) {
    nb::object p = property_get_property(ro::action_kernel(self).obj);
    return nb::borrow(reinterpret_cast<PyObject *>(&PyProperty_Type))(nb::getattr(p, "fget"), nb::none(), nb::getattr(p, "fdel"));
}

nb::object property_del_delete_build_property(nb::handle self) {
    nb::object p = property_get_property(ro::action_kernel(self).obj);
    return nb::borrow(reinterpret_cast<PyObject *>(&PyProperty_Type))(nb::getattr(p, "fget"), nb::getattr(p, "fset"), nb::none());
}

// An accessor whose decorators changed: its definition runs again in the
// class, where the property's name holds the live property (so `@p.setter`
// builds on it), and the property it makes is set on the class. A getter
// rebuilt alone keeps the live property's setter and deleter.
void property_deep_update_execute(nb::handle self) {
    ro::ActionKernel &k = ro::action_kernel(self);
    mo::FunctionKernel &o = mo::function_kernel(k.obj);
    nb::object owner = o.parent;
    nb::object result = exec_in_class(owner, node_of(k.new_symbol), k.new_symbol.attr(qn::name<"module">()), true);
    nb::object key = class_key(owner, name_of(o.symbol));
    nb::object fresh = qn::item_or_missing(result.attr(qn::name<"variables">()), key);
    if (!fresh.is_valid()) qn::raise<qn::KeyError>("{}", key);
    nb::object live = qn::item_or_missing(qn::own_dict(live_of(owner)), key);
    bool getter = equal(nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(k.obj.ptr()))), "accessor_kind"),
                        nb::str("get"));
    if (getter && live.is_valid() && PyObject_TypeCheck(live.ptr(), &PyProperty_Type) &&
        PyObject_TypeCheck(fresh.ptr(), &PyProperty_Type)) {
        for (const char *a : {"fset", "fdel"}) {
            nb::object kept = nb::getattr(live, a);
            if (kept.is_none() || !nb::getattr(fresh, a).is_none()) continue;
            fresh = qn::call_method(fresh, nb::str(a[1] == 's' ? "setter" : "deleter"), kept);
        }
    }
    mo::rebind_name(k, fresh);
}

void property_deep_update_rollback(nb::handle self) { mo::unbind_name(ro::action_kernel(self)); }

} // namespace members

} // namespace quillon::tarvine::reload_engine::class_objects
