// The initialiser kinds: an edited __init__ or __post_init__ runs again on
// the live instances that making them runs it, each once; while a module
// update performs its actions, InitRuns collects the edits of the save.
#include "tarvine/reload_engine/class_objects.hpp"
#include "tarvine/reload_engine/class_objects_shared.hpp"

#include "seams.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/reload_engine/member_objects.hpp"
#include "tarvine/runtime_config.hpp"

#include "qn/compat/frame_access.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/threads.hpp"
#include "qn/scope.hpp"
#include "qn/values.hpp"

#include <unordered_set>
#include <vector>

namespace quillon::tarvine::reload_engine::class_objects {

namespace mo = member_objects;
namespace rc = runtime_config;

using namespace detail;

namespace {

using qn::equal;
using qn::is_instance;

} // namespace

namespace members {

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
        g_registry_type = seams::instance_registry_class();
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
            qn::AsyncSignalsBlocked blocked;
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

} // namespace members

} // namespace quillon::tarvine::reload_engine::class_objects
