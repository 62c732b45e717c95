/*
 * Implements the objects that stand for live program values, and the actions that carry a source
 * change into them and can take it back. A change goes to get_actions(), which picks a handler,
 * which builds actions; perform() then runs one action in three steps and rollback() undoes it.
 * Statements run on a copy of the container's names, install_result() writes the outcome into the
 * live namespace, and undo_delta() reverses what was recorded. Operations reach each other through
 * dispatchers that respect Python overrides, with the functions in members as the built-in bodies.
 */
#include "tarvine/reload_engine/reload_objects.hpp"
#include "tarvine/reload_engine/engine_ast.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/code_model/change_detection.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/builtin_hooks.hpp"
#include "tarvine/core.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/reload_engine/module_objects.hpp"
#include "tarvine/reload_engine/reload_objects_references.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/utils/ast_utils.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/console.hpp"

#include "qn/compat/frame_access.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/scope.hpp"
#include "qn/values.hpp"
#include "tarvine/public.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <memory>

namespace quillon::tarvine::reload_engine::reload_objects {

namespace sm = code_model::symbol_model;

namespace cd = code_model::change_detection;

namespace {

// Filled in stages: install_classes() puts the table in place, set_module_class() adds Module, and
// the action classes arrive through action_classes() when first asked for.
qn::ModuleState<Classes> g_classes(modules::tarvine_reload_engine_reload_objects);

const log_manager::ModuleLogger &logger() {
    return log_manager::module_logger(modules::tarvine_reload_engine_reload_objects);
}

// The overridable operations, one Override each.
rec::Override<void(nb::handle)> g_perform("perform"), g_pre_execute("pre_execute"), g_execute("execute"),
    g_post_execute("post_execute"), g_rollback("rollback");
rec::Override<nb::object(nb::handle, bool)> g_describe("describe"), g_describe_full("describe_full");
rec::Override<nb::object(nb::handle)> g_to_public("to_public"), g_full_type_name("full_type_name"),
    g_start_line("get_start_line"), g_end_line("get_end_line"), g_get_namespace("get_namespace");
rec::Override<nb::object(nb::handle, nb::handle)> g_titled("titled"), g_get_actions("get_actions"),
    g_on_update("on_update"), g_on_replace("on_replace"), g_on_delete("on_delete"), g_on_move("on_move"),
    g_on_exec("on_exec"), g_on_add("on_add"), g_create_child("create_child"), g_lookup_child("lookup_child");
rec::Override<long(nb::handle)> g_get_order("get_order");
rec::Override<nb::object(nb::handle, nb::handle)> g_get_referrers("get_referrers");
rec::Override<void(nb::handle, nb::handle)> g_set_namespace("set_namespace"), g_set_child("set_child"),
    g_delete_child("delete_child");
rec::Override<nb::object(nb::handle, nb::handle, nb::handle)> g_find_child_type("find_child_type"),
    g_eval_node("eval_node"), g_instrument_node("instrument_node");
rec::Override<nb::object(nb::handle, nb::handle, nb::handle, bool)> g_exec_node("exec_node");
// Class operations.
rec::Override<bool(nb::handle, nb::handle, nb::handle, nb::handle)> g_matches("matches");
rec::Override<long long(nb::handle)> g_get_priority("get_priority");
rec::Override<nb::object(nb::handle)> g_get_parent_types("get_parent_types");
rec::Override<nb::object(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle)> g_create("create");

// The running Core (raises "Core not ready" before there is one).
nb::object running_core() {
    nb::object core = builtin_hooks::registered(builtin_hooks::kCore);
    if (core.is_none()) qn::raise<qn::RuntimeError>("Core not ready");
    return core;
}

// Whether modules are instrumented as they load: the Core has a frame
// reloader (it makes one under a debugger), which is what the loader asks.
// Re-run source is instrumented exactly then, so that new code looks like
// the code it replaces.
bool instrumenting(nb::handle core_obj) {
    nb::object reloader;
    // A Core with a C++ form is read directly, and one without it is asked for the attribute. A
    // missing attribute counts as no instrumentation instead of raising.
    if (core::Core *core = core::as_core(core_obj)) reloader = core->instrumentation.obj;
    else reloader = nb::getattr(core_obj, "instrumentation", nb::none());
    return reloader.is_valid() && qn::truthy(reloader);
}

// The description of a range: "(12)" or "(12-15)".
std::string line_range(nb::handle start, nb::handle end) {
    std::string out = "(" + qn::str_utf8(start);
    int same = PyObject_RichCompareBool(start.ptr(), end.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    if (!same) out += "-" + qn::str_utf8(end);
    return out + ")";
}

nb::object public_kind(const char *name) { return public_kinds::public_class(name); }

nb::object module_of(nb::handle obj) { return base_object_kernel(obj).module; }

nb::object node_info_of(nb::handle symbol) { return sm::node_info_of(symbol); }

} // namespace

BaseObjectKernel &base_object_kernel(nb::handle obj) {
    return rec::kernel_of<BaseObjectKernel>(obj, "engine object");
}
ObjectKernel &object_kernel(nb::handle obj) {
    // A BaseObject (a live frame's record) has no parent or key.
    if (ObjectKernel *k = rec::kernel<ObjectKernel>(obj)) return *k;
    // The message depends on what was passed: a record with only the base kernel is told it is not
    // held by a container, and anything else that it is no engine object.
    rec::not_a_kernel_record(obj, rec::kernel<BaseObjectKernel>(obj) ? "object held by a container" : "engine object");
}
ActionKernel &action_kernel(nb::handle action) { return rec::kernel_of<ActionKernel>(action, "engine action"); }

void (*g_make_actions)() = nullptr;

const Classes &classes() { return g_classes.get(); }
// Builds the action classes on the first call that needs them. Code that wants Action, Referrer,
// ExecResult or ChildLookupError must come here and not to classes(), which may still hold empty
// entries. The maker writes into this same table, so the reference taken before the call shows the
// new classes after it.
const Classes &action_classes() {
    const Classes &c = g_classes.get();
    if (!c.Action.is_valid()) g_make_actions();
    return c;
}
// The maker is stored before the table is installed, so action_classes() has something to call
// from the moment the table can be read.
void install_classes(nb::handle module, Classes c, void (*make_actions)()) {
    g_make_actions = make_actions;
    g_classes.install(module, std::make_unique<Classes>(std::move(c)));
}
// The nested classes come as a bare array, so the caller must pass them in exactly the order of
// the five assignments below. A swap would not be noticed here.
void set_action_classes(nb::handle action, nb::handle namespace_action, nb::handle exec_result,
                        nb::handle child_lookup_error, nb::handle referrer, std::array<nb::handle, 5> nested) {
    Classes &c = g_classes.get();
    c.ObjectUpdate = nb::borrow(nested[0]);
    c.ObjectDelete = nb::borrow(nested[1]);
    c.ObjectDeepUpdate = nb::borrow(nested[2]);
    c.ContainerUpdate = nb::borrow(nested[3]);
    c.ContainerAdd = nb::borrow(nested[4]);
    c.NamespaceAction = nb::borrow(namespace_action);
    c.ExecResult = nb::borrow(exec_result);
    c.ChildLookupError = nb::borrow(child_lookup_error);
    c.Referrer = nb::borrow(referrer);
    c.Action = nb::borrow(action); // last: a set Action means all are
}
void set_module_class(nb::handle module_class) { g_classes.get().Module = nb::borrow(module_class); }

// ---- dispatchers

void perform(nb::handle a) {
    // The pattern that the dispatchers below follow: direct() yields the C++ body to call, or null
    // when the class has a Python version of its own, which is then found by name. Calling the
    // function in members instead would skip a subclass's override.
    if (auto *d = g_perform.direct(a)) return d(a);
    qn::call_method(a, g_perform.name());
}
void rollback(nb::handle a) {
    if (auto *d = g_rollback.direct(a)) return d(a);
    qn::call_method(a, g_rollback.name());
}
static void pre_execute(nb::handle a) {
    if (auto *d = g_pre_execute.direct(a)) return d(a);
    qn::call_method(a, g_pre_execute.name());
}
static void execute(nb::handle a) {
    if (auto *d = g_execute.direct(a)) return d(a);
    qn::call_method(a, g_execute.name());
}
static void post_execute(nb::handle a) {
    if (auto *d = g_post_execute.direct(a)) return d(a);
    qn::call_method(a, g_post_execute.name());
}
static nb::object start_line(nb::handle a) {
    if (auto *d = g_start_line.direct(a)) return d(a);
    return qn::call_method(a, g_start_line.name());
}
static nb::object end_line(nb::handle a) {
    if (auto *d = g_end_line.direct(a)) return d(a);
    return qn::call_method(a, g_end_line.name());
}
void print_if_verbose(nb::handle what) {
    nb::object core_obj = running_core();
    if (core::Core *core = core::as_core(core_obj)) return core->print_if_verbose(what);
    qn::call_method(core_obj, qn::name<"print_if_verbose">(), what);
}

// The fallback passes sanitize by keyword, so a Python override has to accept a parameter of
// exactly that name. The same holds for describe_full().
std::string describe(nb::handle a, bool sanitize) {
    if (auto *d = g_describe.direct(a)) return qn::str_utf8(d(a, sanitize));
    return qn::str_utf8(nb::getattr(a, g_describe.name())(nb::arg("sanitize") = sanitize));
}
nb::object to_public(nb::handle o) {
    if (auto *d = g_to_public.direct(o)) return d(o);
    return qn::call_method(o, g_to_public.name());
}
long get_order(nb::handle a) {
    if (auto *d = g_get_order.direct(a)) return d(a);
    return nb::cast<long>(qn::call_method(a, g_get_order.name()));
}
std::string describe_full(nb::handle o, bool sanitize) {
    if (auto *d = g_describe_full.direct(o)) return qn::str_utf8(d(o, sanitize));
    return qn::str_utf8(nb::getattr(o, g_describe_full.name())(nb::arg("sanitize") = sanitize));
}
std::string full_type_name(nb::handle o) {
    if (auto *d = g_full_type_name.direct(o)) return qn::str_utf8(d(o));
    return qn::str_utf8(qn::call_method(o, g_full_type_name.name()));
}
static nb::object titled(nb::handle o, nb::handle name) {
    if (auto *d = g_titled.direct(o)) return d(o, name);
    return qn::call_method(o, g_titled.name(), name);
}
nb::object get_actions(nb::handle o, nb::handle change) {
    if (auto *d = g_get_actions.direct(o)) return d(o, change);
    return qn::call_method(o, g_get_actions.name(), change);
}
// Makes one dispatcher for each change handler. NotReloaded has no Override of its own, which is
// why object_get_actions() calls its body directly.
#define QN_HANDLER(fn, ov)                                                     \
    static nb::object fn(nb::handle o, nb::handle change) {                    \
        if (auto *d = ov.direct(o)) return d(o, change);                        \
        return qn::call_method(o, ov.name(), change);                          \
    }
QN_HANDLER(on_update, g_on_update)
QN_HANDLER(on_replace, g_on_replace)
QN_HANDLER(on_delete, g_on_delete)
QN_HANDLER(on_move, g_on_move)
QN_HANDLER(on_exec, g_on_exec)
QN_HANDLER(on_add, g_on_add)
#undef QN_HANDLER
nb::object get_namespace(nb::handle c) {
    if (auto *d = g_get_namespace.direct(c)) return d(c);
    return qn::call_method(c, g_get_namespace.name());
}
void set_namespace(nb::handle c, nb::handle ns) {
    if (auto *d = g_set_namespace.direct(c)) return d(c, ns);
    qn::call_method(c, g_set_namespace.name(), ns);
}
nb::object exec_node(nb::handle c, nb::handle node, nb::handle module_symbol, bool push) {
    if (auto *d = g_exec_node.direct(c)) return d(c, node, module_symbol, push);
    return nb::getattr(c, g_exec_node.name())(node, module_symbol, push);
}
nb::object eval_node(nb::handle c, nb::handle node, nb::handle module_symbol) {
    if (auto *d = g_eval_node.direct(c)) return d(c, node, module_symbol);
    return nb::getattr(c, g_eval_node.name())(node, module_symbol);
}
nb::object instrument_node(nb::handle c, nb::handle node, nb::handle module_symbol) {
    if (auto *d = g_instrument_node.direct(c)) return d(c, node, module_symbol);
    return nb::getattr(c, g_instrument_node.name())(node, module_symbol);
}
nb::object create_child(nb::handle c, nb::handle symbol) {
    if (auto *d = g_create_child.direct(c)) return d(c, symbol);
    return qn::call_method(c, g_create_child.name(), symbol);
}
nb::object lookup_child(nb::handle c, nb::handle symbol) {
    if (auto *d = g_lookup_child.direct(c)) return d(c, symbol);
    return qn::call_method(c, g_lookup_child.name(), symbol);
}
static nb::object find_child_type(nb::handle c, nb::handle symbol, nb::handle py_obj) {
    if (auto *d = g_find_child_type.direct(c)) return d(c, symbol, py_obj);
    return nb::getattr(c, g_find_child_type.name())(symbol, py_obj);
}
void set_child(nb::handle c, nb::handle obj) {
    if (auto *d = g_set_child.direct(c)) return d(c, obj);
    qn::call_method(c, g_set_child.name(), obj);
}
void delete_child(nb::handle c, nb::handle obj) {
    if (auto *d = g_delete_child.direct(c)) return d(c, obj);
    qn::call_method(c, g_delete_child.name(), obj);
}
// The receiver here is a class and not an instance, hence direct_class(). The same goes for the
// other kind_ functions below.
bool kind_matches(nb::handle kind, nb::handle symbol, nb::handle py_obj, nb::handle container) {
    if (auto *d = g_matches.direct_class(kind)) return d(kind, symbol, py_obj, container);
    return qn::truthy(nb::getattr(kind, g_matches.name())(nb::arg("symbol") = symbol, nb::arg("py_obj") = py_obj,
                                                   nb::arg("container") = container));
}
long long kind_priority(nb::handle kind) {
    if (auto *d = g_get_priority.direct_class(kind)) return d(kind);
    return nb::cast<long long>(qn::call_method(kind, g_get_priority.name()));
}
nb::object kind_parent_types(nb::handle kind) {
    if (auto *d = g_get_parent_types.direct_class(kind)) return d(kind);
    return qn::call_method(kind, g_get_parent_types.name());
}
// The C++ body takes symbol before py_obj, while the Python call names its arguments, so an
// override may declare them in another order but must keep the names.
nb::object kind_create(nb::handle kind, nb::handle symbol, nb::handle py_obj, nb::handle parent, nb::handle key) {
    if (auto *d = g_create.direct_class(kind)) return d(kind, symbol, py_obj, parent, key);
    return nb::getattr(kind, g_create.name())(nb::arg("py_obj") = py_obj, nb::arg("symbol") = symbol,
                                       nb::arg("parent") = parent, nb::arg("key") = key);
}

// ---- namespace deltas

namespace {

using qn::item_or_missing;
using qn::store_item;

} // namespace

// Turns the names a run left behind into a change of the container's live namespace and records it
// for undo_delta(). When the result carries the names from before the run, only the difference is
// written: before {a, b} and after {a, b rebound, c} touch b and c, and whatever the program did
// to a meanwhile stays.
void install_result(nb::handle container, nb::handle result, NamespaceDelta &into) {
    nb::object variables, before;
    if (ExecResultKernel *k = rec::kernel<ExecResultKernel>(result)) {
        variables = k->variables;
        before = k->before;
    } else {
        variables = nb::getattr(result, qn::name<"variables">());
    }
    nb::object live = get_namespace(container);
    if (!before.is_valid() || before.is_none()) {
        // A result made elsewhere (an override of exec_node): its names are the
        // whole namespace, as set_namespace takes them.
        nb::object target = qn::dict_copy(variables);
        // Each live key is recorded, including those the target lacks, whose empty value means
        // deleted. Keys new to the live namespace follow, with an empty old value. For live {a, b}
        // and target {b, c} the records are a deleted, b replaced and c added.
        for (nb::handle key : nb::borrow<nb::dict>(qn::dict_copy(live)).keys())
            into.keys.push_back({nb::borrow(key), item_or_missing(target, key), item_or_missing(live, key)});
        for (nb::handle key : nb::borrow<nb::dict>(target).keys())
            if (!item_or_missing(live, key).is_valid()) into.keys.push_back({nb::borrow(key), item_or_missing(target, key), {}});
        into.recorded = true;
        set_namespace(container, target);
        return;
    }
    // The delta: what the run added, rebound (by identity) or deleted.
    std::vector<InstalledKey> delta;
    nb::dict after = nb::borrow<nb::dict>(qn::dict_copy(variables));
    // Identity decides, not equality: a function defined again is a new object and must be
    // installed, and comparing with == could run user code.
    for (auto [key, value] : after) {
        nb::object was = item_or_missing(before, key);
        if (!was.is_valid() || !was.is(value)) delta.push_back({nb::borrow(key), nb::borrow(value), {}});
    }
    // A name the run deleted is recorded with an empty value, which store_item() and undo_delta()
    // take to mean absent.
    for (auto [key, value] : nb::borrow<nb::dict>(qn::dict_copy(before)))
        if (!item_or_missing(after, key).is_valid()) delta.push_back({nb::borrow(key), {}, {}});
    nb::object target = qn::dict_copy(live);
    // The old value is read from the live names and not from before, because the result may come
    // from an earlier run remembered by statement_run() and the names may have moved on since. A
    // deletion of a key that is already gone has neither value, and is not stored.
    for (InstalledKey &k : delta) {
        k.old = item_or_missing(target, k.key);
        if (k.value.is_valid() || k.old.is_valid()) store_item(target, k.key, k.value);
    }
    // The record is filed before the write. If set_namespace() fails part way, the rollback still
    // has the keys and their old values to work from.
    into.keys = std::move(delta);
    into.recorded = true;
    set_namespace(container, target);
}

// Puts old values back, but only where the installed one still stands. If x went from 1 to 2 at
// install, a live 2 becomes 1 again, while a 5 that the program assigned since is kept. All keys
// are settled on a copy, so the live namespace is written at most once.
void undo_delta(nb::handle container, NamespaceDelta &delta) {
    if (!delta.recorded) return;
    nb::object live = get_namespace(container);
    nb::object target = qn::dict_copy(live);
    bool changed = false;
    // In reverse, so a key written twice ends as it was first.
    for (auto it = delta.keys.rbegin(); it != delta.keys.rend(); ++it) {
        nb::object now = item_or_missing(target, it->key);
        // For an installed deletion the change still stands while the key is absent. If the
        // program has created the name again, the new one is left alone.
        bool still = it->value.is_valid() ? (now.is_valid() && now.is(it->value)) : !now.is_valid();
        if (!still) continue; // the program rebound it since: its value stands
        // When there was no old value and there is none now, there is nothing to delete, and
        // changed stays as it is.
        if (it->old.is_valid() || now.is_valid()) {
            store_item(target, it->key, it->old);
            changed = true;
        }
    }
    // The record is dropped before the write, so a second rollback of the same action does
    // nothing, even if this write raises.
    delta.keys.clear();
    delta.recorded = false;
    if (changed) set_namespace(container, target);
}

// ---- statements run once per reload

namespace {

// One finished run: where it ran, which nodes, and what came of it. The strong references matter
// because runs are compared by identity: while a node is held here, no other node can take over
// its address and be mistaken for it.
struct StatementRun {
    nb::object scope;
    std::vector<nb::object> nodes;
    nb::object result;
};

// Null outside the lifetime of a StatementRuns, and then statement_run() finds nothing and
// remember_statement_run() keeps nothing. Each thread has its own list.
thread_local std::vector<StatementRun> *t_statement_runs = nullptr;

// The same scope and the same nodes in the same order make a match. Two nodes parsed from equal
// text are different objects and so count as different statements.
bool same_run(const StatementRun &run, nb::handle scope, const std::vector<nb::object> &nodes) {
    if (!run.scope.is(scope) || run.nodes.size() != nodes.size()) return false;
    for (size_t i = 0; i < nodes.size(); ++i)
        if (!run.nodes[i].is(nodes[i])) return false;
    return true;
}

} // namespace

// Only the outermost StatementRuns on a thread creates the list. A nested one finds it there,
// shares it, and leaves it alone when destroyed, so remembered runs last until the outer one ends.
StatementRuns::StatementRuns() : owner_(t_statement_runs == nullptr) {
    if (owner_) t_statement_runs = new std::vector<StatementRun>();
}

StatementRuns::~StatementRuns() {
    if (!owner_) return;
    delete t_statement_runs; // the GIL is held: the update that made it runs
    t_statement_runs = nullptr;
}

// The empty object means no such run is known. Callers must test is_valid(), since a remembered
// result is a real object.
nb::object statement_run(nb::handle scope, const std::vector<nb::object> &nodes) {
    if (t_statement_runs)
        for (const StatementRun &run : *t_statement_runs)
            if (same_run(run, scope, nodes)) return run.result;
    return nb::object();
}

void remember_statement_run(nb::handle scope, const std::vector<nb::object> &nodes, nb::handle result) {
    if (t_statement_runs) t_statement_runs->push_back({nb::borrow(scope), nodes, nb::borrow(result)});
}

// ---- references to a replaced value

nb::object referrers(nb::handle obj) {
    // Lists the objects that refer to obj, leaving out frames whose code file lies on a runtime
    // path. Frames of other code stay in the list, and so does any holder that is not a frame.
    nb::list out;
    for (nb::handle r : seams::gc_referrers(obj)) {
        if (qn::compat::is_frame(r)) {
            nb::object code = qn::compat::frame_code(r);
            if (utils::common::path_kind(qn::compat::code_filename(code)) & utils::common::kRuntimePath)
                continue;
        }
        out.append(r);
    }
    return out;
}

// ---- members

void require_node(nb::handle node, nb::handle category) {
    int r = PyObject_IsInstance(node.ptr(), category.ptr());
    if (r < 0) throw nb::python_error();
    if (!r) qn::raise_object(qn::AssertionError::type()); // as a bare `assert` fails
}

namespace {

// Whether the action's class runs an execute of its own, written in Python:
// one that installs through set_namespace records no delta, so its
// rollback has only the snapshot to go back to.
bool own_execute(nb::handle action) { return g_execute.direct(action) == nullptr; }

// The namespace as the snapshot has it (nothing when there is none).
void restore_backup(nb::handle container, nb::handle backup) {
    // A missing snapshot leaves the namespace as it is. Passing an empty one on instead would
    // delete each name the container has.
    if (backup.is_valid() && !backup.is_none()) set_namespace(container, backup);
}

} // namespace

namespace members {

// Action

void action_post_init(nb::handle self) {
    // The range is read once and stored, through the dispatchers so that a subclass's own line
    // methods count. action_describe() prints these stored values and does not ask the symbol
    // again.
    ActionKernel &k = action_kernel(self);
    k.start_line = start_line(self);
    k.end_line = end_line(self);
}

void action_log(nb::handle self) {
    // The log buffer goes to the usage service: the sanitised text only.
    logger().info(nb::str(describe(self, true).c_str()));
}

// The base action records nothing, so undoing it is a no-op and not an error, whereas running it
// raises because a subclass has to supply the execute step.
void action_rollback(nb::handle) {}

void action_execute(nb::handle) { qn::raise<qn::NotImplementedError>(""); }

// Each step goes through its dispatcher, so a subclass can replace one and keep the others. When a
// step raises, the ones after it do not run, and nothing is undone here: calling rollback() is
// left to the caller.
void action_perform(nb::handle self) {
    pre_execute(self);
    execute(self);
    post_execute(self);
}

void action_pre_execute(nb::handle self) {
    nb::object s = seams::sanitizer();
    nb::object text;
    if (sanitizing::Sanitizer *typed = sanitizing::shared_typed(s)) text = typed->action(self);
    else text = qn::call_method(s, qn::name<"action">(), self);
    logger().info(nb::str("Executing action {}").format(text));
}

void action_post_execute(nb::handle self) { print_if_verbose(self); }

nb::object action_repr(nb::handle self) { return nb::str(describe(self, false).c_str()); }

// The default range is that of the object's current symbol. Actions that bring in new code replace
// this with the range of the new symbol or node.
nb::object action_get_start_line(nb::handle self) {
    return sm::start_line_of(base_object_kernel(action_kernel(self).obj).symbol);
}

nb::object action_get_end_line(nb::handle self) {
    return sm::end_line_of(base_object_kernel(action_kernel(self).obj).symbol);
}

nb::object action_format_description(nb::handle cls, nb::handle obj, nb::handle start, nb::handle end,
                                     bool sanitize) {
    std::string out = qn::str_utf8(nb::getattr(cls, qn::name<"name">()));
    out += " " + describe_full(obj, sanitize) + line_range(start, end);
    return nb::str(out.c_str());
}

// The variant for code that has no engine object yet, as in an Add: kind and name come from the
// symbol alone.
nb::object action_format_symbol_description(nb::handle cls, nb::handle symbol, nb::handle start,
                                            nb::handle end, bool sanitize) {
    nb::object name = sm::local_name(symbol);
    if (sanitize) name = sanitizing::full_name_of(name);
    std::string out = qn::str_utf8(nb::getattr(cls, qn::name<"name">()));
    out += " " + qn::str_utf8(sm::kind_of(symbol)) + ": " + qn::str_utf8(name) + line_range(start, end);
    return nb::str(out.c_str());
}

nb::object action_describe(nb::handle self, bool sanitize) {
    ActionKernel &k = action_kernel(self);
    // The concrete type is passed on, so the name at the front of the text is that of the subclass
    // and not of the base action.
    nb::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
    return action_format_description(cls, k.obj, k.start_line, k.end_line, sanitize);
}

nb::object action_to_public_as(nb::handle self, nb::handle kind) {
    return kind(nb::arg("obj") = to_public(action_kernel(self).obj));
}

nb::object action_to_public(nb::handle self) { return action_to_public_as(self, public_kind("Action")); }

long action_get_order(nb::handle) { return 0; }

// NamespaceAction

void namespace_action_pre_execute(nb::handle self) {
    action_pre_execute(self);
    ActionKernel &k = action_kernel(self);
    // NotImplemented marks a scope nobody has chosen. It is refused before anything runs, since
    // there would be no namespace to save or to restore later.
    if (k.scope.is(Py_NotImplemented))
        qn::raise<qn::RuntimeError>("{}: the scope to save is not chosen", Py_TYPE(self.ptr())->tp_name);
    // A copy is needed, because get_namespace() can hand out the live mapping, which the coming
    // execute changes.
    k.namespace_backup = qn::dict_copy(get_namespace(k.scope));
}

void namespace_action_rollback(nb::handle self) {
    ActionKernel &k = action_kernel(self);
    // The record comes first because it reverses only what the action wrote. The snapshot covers
    // the whole namespace, so restoring it also drops names the program has set since.
    if (k.installed.recorded) return undo_delta(k.scope, k.installed);
    // An execute of a subclass's own, which installed through set_namespace.
    restore_backup(k.scope, k.namespace_backup);
}

// BaseObject

nb::object object_titled(nb::handle self, nb::handle full_name) {
    return nb::str((full_type_name(self) + ": " + qn::str_utf8(full_name)).c_str());
}

// Uses the symbol's full name, where object_describe_full() uses the local one. Both pass through
// titled(), so an override of that changes both texts.
nb::object object_describe(nb::handle self, bool sanitize) {
    nb::object name = sm::full_name(base_object_kernel(self).symbol);
    if (sanitize) name = sanitizing::full_name_of(name);
    return titled(self, name);
}

nb::object object_describe_full(nb::handle self, bool sanitize) {
    nb::object name = sm::local_name(base_object_kernel(self).symbol);
    if (sanitize) name = sanitizing::full_name_of(name);
    return titled(self, name);
}

// A namespace of django and a type name of Model give "django.Model", while an empty or None
// namespace gives "Model" alone. The namespace is a class attribute that
// ObjectKindRegistry::scan_module() may have set.
nb::object object_full_type_name(nb::handle self) {
    nb::object ns = nb::getattr(self, qn::name<"namespace">());
    nb::object type = nb::getattr(self, qn::name<"type_name">());
    if (!qn::truthy(ns)) return type;
    return nb::str((qn::str_utf8(ns) + "." + qn::str_utf8(type)).c_str());
}

nb::object object_to_public_as(nb::handle self, nb::handle kind, nb::kwargs extra) {
    BaseObjectKernel &k = base_object_kernel(self);
    nb::dict kwargs;
    kwargs["py_obj"] = k.py_obj;
    kwargs["module"] = to_public(k.module);
    kwargs["name"] = sm::name_of(k.symbol);
    kwargs["fullname"] = nb::str(k.symbol);
    kwargs["namespace"] = nb::getattr(self, qn::name<"namespace">());
    // The extra arguments let a subclass add fields of its own. A repeated key raises a TypeError,
    // as a Python call with a doubled keyword does, and does not silently replace a standard
    // field.
    for (auto [key, value] : extra) {
        if (PyDict_Contains(kwargs.ptr(), key.ptr()) == 1)
            qn::raise<qn::TypeError>("{}() got multiple values for keyword argument '{}'",
                                     nb::getattr(kind, "__qualname__"), key);
        kwargs[key] = value;
    }
    PyObject *r = PyObject_Call(kind.ptr(), nb::tuple().ptr(), kwargs.ptr()); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object object_to_public(nb::handle self) { return object_to_public_as(self, public_kind("Object"), nb::kwargs()); }

// The fallback passes no argument, so an override of describe decides through its own default
// whether the text is sanitised. The built-in body is told plainly not to.
nb::object object_repr(nb::handle self) {
    if (auto *d = g_describe.direct(self)) return d(self, false);
    return nb::getattr(self, g_describe.name())();
}

// Object

nb::object object_create(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle parent, nb::handle key) {
    // The module is taken from the parent's kernel, so a child belongs to the same engine module
    // as its container. The parent must therefore be an engine object and cannot be None.
    return cls(nb::arg("module") = module_of(parent), nb::arg("py_obj") = py_obj, nb::arg("symbol") = symbol,
               nb::arg("parent") = parent, nb::arg("key") = key);
}

// The lowest of the two defaults here: containers answer 50, so rebuild_index() lists container
// kinds ahead of plain ones and they are offered a value first.
long long object_get_priority(nb::handle) { return 1; }

// By default a kind may be a child of Container and of any subclass of it, since rebuild_index()
// tests with a subclass check. A kind that belongs in one sort of container narrows this list.
nb::object object_get_parent_types(nb::handle) {
    nb::list out;
    out.append(classes().Container);
    return out;
}

nb::object object_get_actions(nb::handle self, nb::handle change) {
    using cd::ChangeKind;
    // A change of no known kind, or of one without a case below, gives an empty list and not an
    // error. Add and Exec end there for a plain object, as container_get_actions() takes them out
    // earlier.
    std::optional<ChangeKind> kind = cd::kind_of(change);
    if (!kind) return nb::list();
    switch (*kind) {
    case ChangeKind::Move: return on_move(self, change);
    case ChangeKind::HardUpdate: return on_replace(self, change);
    case ChangeKind::Update: return on_update(self, change);
    case ChangeKind::Delete: return on_delete(self, change);
    case ChangeKind::NotReloaded: return object_on_not_reloaded(self, change);
    default: return nb::list();
    }
}

// ---- Object.NotReloaded

nb::object object_on_not_reloaded(nb::handle self, nb::handle change) {
    nb::list out;
    // The action class is read from the object, here and in the other handlers, so a subclass can
    // put its own nested class in its place.
    out.append(nb::getattr(self, qn::name<"NotReloaded">())(nb::arg("obj") = self,
                                                            nb::arg("node") = cd::change_kernel(change).node,
                                                            nb::arg("reason") = cd::change_kernel(change).reason));
    return out;
}

nb::object not_reloaded_describe(nb::handle self, bool sanitize) {
    ActionKernel &k = action_kernel(self);
    nb::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
    // The range is that of the node that was not reloaded, which can be a small part of the object
    // named in the text.
    nb::object start = engine_ast::lineno(k.node), end = utils::ast_utils::last_line_of(k.node);
    nb::object line = action_format_description(cls, k.obj, start, end, sanitize);
    // A module has no name of its own among its members: its full name then.
    if (!qn::truthy(sm::local_name(base_object_kernel(k.obj).symbol)))
        line = nb::str("{} {}{}").format(nb::getattr(cls, qn::name<"name">()), nb::str(describe(k.obj, sanitize).c_str()),
                                         nb::str(line_range(start, end).c_str()));
    // The reason names the kind of code and its lines, no user names.
    return nb::str("{}: {}").format(line, k.reason);
}

// There is nothing to apply and so nothing to roll back. The action exists for the message that
// its post_execute step prints.
void not_reloaded_execute(nb::handle) {}
void not_reloaded_rollback(nb::handle) {}

// Shown whether or not the console is verbose: the user must learn that
// this part of the save does not reach the program.
void not_reloaded_post_execute(nb::handle self) {
    utils::console::print_text(nb::str(describe(self, false).c_str()));
}

nb::object object_on_update(nb::handle self, nb::handle change) {
    nb::list out;
    out.append(nb::getattr(self, qn::name<"Update">())(nb::arg("obj") = self,
                                                       nb::arg("new_symbol") = cd::change_kernel(change).new_symbol));
    return out;
}

// A replacement is a Delete of the old object and an Add to its parent. The Delete is listed
// first, because when both concern the same name a Delete run last would take the new value away
// again. An object without a parent, such as a module, has nowhere to add to and raises before any
// action is built.
nb::object object_on_replace(nb::handle self, nb::handle change) {
    ObjectKernel &k = object_kernel(self);
    if (k.parent.is_none()) qn::raise<qn::RuntimeError>("{} has no container to add its replacement to", describe(self, false));
    nb::object new_symbol = cd::change_kernel(change).new_symbol;
    nb::list symbols;
    symbols.append(new_symbol);
    nb::list out;
    out.append(nb::getattr(self, qn::name<"Delete">())(nb::arg("obj") = self));
    out.append(nb::getattr(k.parent, qn::name<"Add">())(
        nb::arg("obj") = k.parent, nb::arg("old_symbol") = k.symbol, nb::arg("new_symbol") = new_symbol,
        nb::arg("node") = cd::change_kernel(change).node, nb::arg("symbols") = symbols));
    return out;
}

nb::object object_on_delete(nb::handle self, nb::handle) {
    nb::list out;
    out.append(nb::getattr(self, qn::name<"Delete">())(nb::arg("obj") = self));
    return out;
}

nb::object object_on_move(nb::handle, nb::handle) { return nb::list(); }

// Identity again: an equal but separate value is not the one this object stands for.
bool object_holds(nb::handle self, nb::handle py_obj) { return object_kernel(self).py_obj.is(py_obj); }

// Each kind that can be offered a value must bring its own matches. container_find_child_type()
// does not catch this error, so one registered kind without it breaks the search as soon as its
// turn comes.
bool object_matches(nb::handle cls, nb::handle, nb::handle, nb::handle) {
    qn::raise<qn::NotImplementedError>("{}.matches", nb::getattr(cls, "__qualname__"));
}

// Object.Update

void update_post_init(nb::handle self) {
    ActionKernel &k = action_kernel(self);
    ObjectKernel &o = object_kernel(k.obj);
    k.parent = o.parent;
    // An object at the top has no parent, and its statement then runs in the module's namespace.
    k.scope = o.parent.is_none() ? o.module : o.parent;
    // The snapshot serves update_rollback() only when a subclass runs an execute of its own and no
    // delta gets recorded.
    k.namespace_backup = qn::dict_copy(get_namespace(k.scope));
}

void update_execute(nb::handle self) {
    ActionKernel &k = action_kernel(self);
    std::vector<nb::object> nodes{sm::symbol_node(k.new_symbol)};
    // Two updates whose symbols give the same node object in the same scope share one run. If a
    // single statement binds both a and b from f(), f() is called once and both names come from
    // that call, provided a StatementRuns is alive.
    nb::object result = statement_run(k.scope, nodes);
    if (!result.is_valid()) {
        result = exec_node(k.scope, nodes[0], sm::module_of(k.new_symbol));
        // Stored only after exec_node() has returned, so a statement that raised is not remembered
        // and a later update runs it again.
        remember_statement_run(k.scope, nodes, result);
    }
    install_result(k.scope, result, k.installed);
}

// The new symbol gives the lines, so the text points at the code as it is now and not at where the
// old version stood.
nb::object update_get_start_line(nb::handle self) {
    return sm::start_line_of(action_kernel(self).new_symbol);
}

nb::object update_get_end_line(nb::handle self) {
    return sm::end_line_of(action_kernel(self).new_symbol);
}

void update_rollback(nb::handle self) {
    ActionKernel &k = action_kernel(self);
    // Without a record the built-in execute has installed nothing, for example because the
    // statement raised, and undo_delta() returns at once. The snapshot is left for a Python
    // execute, which may have installed names without leaving a record.
    if (k.installed.recorded || !own_execute(self)) return undo_delta(k.scope, k.installed);
    restore_backup(k.scope, k.namespace_backup);
}

nb::object update_to_public(nb::handle self) { return action_to_public_as(self, public_kind("Update")); }

// Object.Delete

void delete_post_init(nb::handle self) {
    ActionKernel &k = action_kernel(self);
    k.parent = object_kernel(k.obj).parent;
}

namespace {
// The attribute name comes from the symbol's key, turned into a string. It serves the attribute
// writes of container_set_child() and container_delete_child(), while delete_execute() looks in
// the namespace under the object's own key.
nb::object child_attribute_name(nb::handle obj) {
    return nb::str(sm::key_of(object_kernel(obj).symbol).attr(qn::name<"data">()));
}
} // namespace

// Whether the child is there has to be asked before the delete: afterwards it is gone either way,
// and container_delete_child() only logs a warning for a missing attribute and returns normally.
void delete_execute(nb::handle self) {
    ActionKernel &k = action_kernel(self);
    // Held under the child's key in the parent's namespace (a dict literal's
    // entries are keys, not attributes).
    int had = PySequence_Contains(get_namespace(k.parent).ptr(), object_kernel(k.obj).key.ptr());
    if (had < 0) throw nb::python_error();
    delete_child(k.parent, k.obj);
    // Set only once delete_child() has returned. If it raises, the flag keeps its earlier value.
    k.child_existed = had == 1;
}

void delete_rollback(nb::handle self) {
    ActionKernel &k = action_kernel(self);
    // Only what the delete removed comes back: a name the program had
    // deleted itself stays deleted.
    if (!k.child_existed) return;
    set_child(k.parent, k.obj);
    // Cleared so that a second rollback does not put the child back once more over something the
    // program has done since.
    k.child_existed = false;
}

nb::object delete_describe(nb::handle self, bool sanitize) {
    ActionKernel &k = action_kernel(self);
    nb::object info = node_info_of(object_kernel(k.obj).symbol);
    nb::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
    return action_format_description(cls, k.obj, sm::info_start_line(info),
                                     utils::ast_utils::last_line_of(sm::info_node(info)), sanitize);
}

// Object.DeepUpdate

void deep_update_post_init(nb::handle self) {
    ActionKernel &k = action_kernel(self);
    k.parent = object_kernel(k.obj).parent;
}

nb::object deep_update_get_referrers(nb::handle, nb::handle obj) { return referrers(obj); }

// Points the holders of the replaced value at its replacement and keeps, for each write, what is
// needed to reverse it. deep_update_rollback() reads that list.
void deep_update_replace_references(nb::handle self, nb::handle replaced, nb::handle replacement) {
    ActionKernel &k = action_kernel(self);
    std::vector<ReplacedReference> done;
    // What was replaced is recorded also when a later write fails, so that
    // the rollback puts it back.
    auto record = qn::on_scope_exit([&] {
        // The Referrer objects are made when the scope ends, after the search for holders is over,
        // and are added in the order of the writes. Each one names this action as its last
        // argument.
        for (const ReplacedReference &r : done) {
            nb::object entry = action_classes().Referrer(r.py_obj, r.mapping, r.key, r.value, self);
            if (PyList_Append(k.referrers.ptr(), entry.ptr()) < 0) throw nb::python_error();
        }
    });
    // A kind that chooses the holders itself (its own get_referrers) is
    // asked; otherwise the heap is walked once, which is what the builder's
    // get_referrers would answer, without the list.
    nb::object given;
    // given stays empty when the class has no get_referrers of its own, which tells
    // replace_references() to look for the holders itself.
    if (!g_get_referrers.direct(self)) given = qn::call_method(self, g_get_referrers.name(), replaced);
    replace_references(replaced, replacement, {.engine_module_type = classes().Module}, done, given);
}

void deep_update_execute(nb::handle) { qn::raise<qn::NotImplementedError>(""); }

void deep_update_rollback(nb::handle self) {
    ActionKernel &k = action_kernel(self);
    nb::list recorded = nb::borrow<nb::list>(k.referrers);
    PyTypeObject *plain = reinterpret_cast<PyTypeObject *>(action_classes().Referrer.ptr());
    // One holder that cannot take its value back must not leave the others
    // pointing at the new object: each is put back, the first failure raised.
    std::optional<nb::python_error> first;
    for (nb::handle r : recorded) {
        try {
            // Only an entry of exactly the Referrer class is restored from its fields. A subclass
            // may have its own perform, so that is called by name, as it is for any other object
            // in the list.
            if (ReferrerKernel *rk = rec::kernel<ReferrerKernel>(r); rk && Py_IS_TYPE(r.ptr(), plain))
                restore_reference({rk->py_obj, rk->mapping, rk->key, rk->value});
            else
                qn::call_method(r, qn::name<"perform">());
        } catch (nb::python_error &e) {
            // KeyboardInterrupt and SystemExit are not subclasses of Exception, so they end the
            // loop at once. Ordinary errors are held back until the remaining entries have had
            // their turn.
            if (!e.matches(PyExc_Exception)) throw;
            if (!first) first.emplace(std::move(e));
        }
    }
    if (first) throw std::move(*first);
}

nb::object deep_update_to_public(nb::handle self) { return action_to_public_as(self, public_kind("DeepUpdate")); }

void referrer_perform(nb::handle self) {
    ReferrerKernel &k = rec::kernel_of<ReferrerKernel>(self, "Referrer");
    restore_reference({k.py_obj, k.mapping, k.key, k.value});
}

// Container

nb::object container_child_types(nb::handle self) {
    nb::object core_obj = running_core();
    nb::object registry;
    if (core::Core *core = core::as_core(core_obj)) registry = core->kinds().obj;
    else registry = core_obj.attr(qn::name<"kind_registry">());
    nb::object by_parent = registry.attr(qn::name<"kinds_by_parent">());
    // The lookup uses the exact type of the container, not its bases, so a kind that was never
    // indexed gets an empty list even if its base class has children. An item lookup is needed for
    // that, since a defaultdict's get() would answer None.
    PyObject *r = PyObject_GetItem(by_parent.ptr(), reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object container_find_child_type(nb::handle self, nb::handle symbol, nb::handle py_obj) {
    // Works on a copy of the list, because matches may be Python code that causes the index to be
    // rebuilt during the loop. The first match wins, which makes the order by priority decisive.
    nb::object kinds = nb::steal(PySequence_List(container_child_types(self).ptr()));
    if (!kinds.is_valid()) throw nb::python_error();
    for (nb::handle kind : nb::borrow<nb::list>(kinds))
        if (kind_matches(kind, symbol, py_obj, self)) return nb::borrow(kind);
    return nb::none();
}

nb::object container_get_actions(nb::handle self, nb::handle change) {
    if (cd::is_a(change, cd::ChangeKind::Exec)) return on_exec(self, change);
    if (cd::is_a(change, cd::ChangeKind::Add)) return on_add(self, change);
    // Calls the shared body and not the dispatcher, which would lead straight back to this
    // function and never end.
    return object_get_actions(self, change);
}

nb::object container_on_exec(nb::handle self, nb::handle change) {
    nb::list out;
    out.append(nb::getattr(self, qn::name<"Exec">())(self, nb::arg("node") = cd::change_kernel(change).node));
    return out;
}

nb::object container_on_add(nb::handle self, nb::handle change) {
    nb::list out;
    out.append(nb::getattr(self, qn::name<"Add">())(
        nb::arg("node") = cd::change_kernel(change).node, nb::arg("obj") = self,
        nb::arg("old_symbol") = cd::change_kernel(change).symbol, nb::arg("symbols") = cd::change_kernel(change).symbols,
        nb::arg("new_symbol") = cd::change_kernel(change).new_symbol));
    return out;
}

// A container gives no action for a plain Update, where object_on_update() would run its whole
// statement again. Subclasses that want more override this handler.
nb::object container_on_update(nb::handle, nb::handle) { return nb::list(); }

// Returns the key together with the live value, and raises ChildLookupError when the name is not
// in the namespace. container_create_child() relies on that type to tell a missing name from a
// real failure.
nb::object container_lookup_child(nb::handle self, nb::handle symbol) {
    nb::object key = sm::key_of(symbol).attr(qn::name<"hashable">());
    nb::object ns = get_namespace(self);
    nb::object value = item_or_missing(ns, key);
    if (!value.is_valid()) {
        nb::object error = action_classes().ChildLookupError(key, nb::arg("parent") = self);
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
        throw nb::python_error();
    }
    return nb::make_tuple(key, value);
}

// Builds the engine object for a symbol's live value. The answer is None when the program has no
// such name, when no kind matches, and when the creation does not complete inside run_defensive(),
// which leaves made untouched. Any other error from the lookup is passed on.
nb::object container_create_child(nb::handle self, nb::handle symbol) {
    nb::object found;
    try {
        found = lookup_child(self, symbol);
    } catch (nb::python_error &e) {
        if (e.matches(action_classes().ChildLookupError)) return nb::none();
        throw;
    }
    nb::object key = found[0], py_obj = found[1];
    nb::object kind = find_child_type(self, symbol, py_obj);
    if (kind.is_none()) return nb::none();
    nb::object made = nb::none();
    errors::run_defensive([&] { made = kind_create(kind, symbol, py_obj, self, key); });
    return made;
}

// This is the live mapping and not a copy, which is why callers that compare or save namespaces
// copy it first.
nb::object container_get_namespace(nb::handle self) {
    return nb::getattr(object_kernel(self).py_obj, qn::name<"__dict__">().ptr());
}

// Makes the live namespace equal to the given one by changing it in place. A module's functions
// hold that very dict as their globals, so a new dict would not reach them. Going from {a, b} to
// {b, c} deletes a, then writes b and c.
void container_set_namespace(nb::handle self, nb::handle new_namespace) {
    nb::object ns = get_namespace(self);
    nb::object wanted = qn::dict_copy(new_namespace);
    // The keys to drop, once, then one update: nothing runs between the two.
    nb::list gone;
    for (nb::handle key : nb::borrow<nb::dict>(qn::dict_copy(ns)).keys())
        if (PyDict_Contains(wanted.ptr(), key.ptr()) == 0) gone.append(key);
    for (nb::handle key : gone)
        if (PyObject_DelItem(ns.ptr(), key.ptr()) < 0) {
            // The keys were listed a moment before, so one may have gone in the meantime. Its
            // absence is what was wanted, and the KeyError is dropped.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
        }
    // A real dict is updated through the C API, and any other mapping through its own update
    // method, so a subclass may answer get_namespace() with something that only behaves like a
    // dict.
    if (PyDict_Check(ns.ptr())) {
        if (PyDict_Update(ns.ptr(), wanted.ptr()) < 0) throw nb::python_error();
    } else {
        qn::call_method(ns, qn::name<"update">(), wanted);
    }
}

// Goes through attribute assignment and not through the namespace, so it also works on a class,
// whose __dict__ is a read-only view.
void container_set_child(nb::handle self, nb::handle obj) {
    if (PyObject_SetAttr(object_kernel(self).py_obj.ptr(), child_attribute_name(obj).ptr(),
                         object_kernel(obj).py_obj.ptr()) < 0)
        throw nb::python_error();
}

// A missing attribute counts as deleted already and is only logged, so that a name the program
// removed itself does not fail the reload. Other errors are raised.
void container_delete_child(nb::handle self, nb::handle obj) {
    if (PyObject_DelAttr(object_kernel(self).py_obj.ptr(), child_attribute_name(obj).ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    nb::object error_type = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(PyErr_Occurred())));
    PyErr_Clear();
    // Sanitised names only, and no exception text (it holds the raw names):
    // warnings are sent on to the usage service.
    nb::dict fields;
    fields["fullname"] = sanitizing::full_name_of(sm::full_name(object_kernel(self).symbol));
    fields["obj"] = sanitizing::full_name_of(sm::full_name(object_kernel(obj).symbol));
    fields["error"] = nb::str("AttributeError");
    logger().warning(nb::str("Could not delete attr"), {.fields = fields});
}

long long container_get_priority(nb::handle) { return 50; }

nb::object container_to_public(nb::handle self) { return object_to_public_as(self, public_kind("Container"), nb::kwargs()); }

// Merges the names of this container with those of its parents, the inner ones winning. A module
// with x=1, y=2 around a class with x=3 gives x=3, y=2. Each step copies a namespace, so the live
// ones are not written.
nb::object container_get_exec_namespace(nb::handle self) {
    nb::object result = qn::dict_copy(get_namespace(self));
    for (nb::object p = object_kernel(self).parent; !p.is_none(); p = object_kernel(p).parent) {
        nb::object merged = qn::dict_copy(get_namespace(p));
        if (PyDict_Update(merged.ptr(), result.ptr()) < 0) throw nb::python_error();
        result = merged;
    }
    return result;
}

nb::object container_instrument_node(nb::handle self, nb::handle node, nb::handle module_symbol) {
    nb::object core_obj = running_core();
    // Returning the very same node matters: container_exec_node() compares the two to learn
    // whether the code was rewritten.
    if (!instrumenting(core_obj)) return nb::borrow(node);
    // Without a symbol from the change, as in an Exec, the symbol that the module holds at present
    // is used.
    nb::object symbol = module_symbol.is_none() ? object_kernel(module_of(self)).symbol : nb::borrow(module_symbol);
    // The node belongs to the new symbol tree, which the module keeps once
    // the update commits: the injector rewrites a copy.
    nb::object copy = engine_ast::deep_copy_of(node);
    // A definition given alone may come back as another node (the wrapped one).
    return seams::injector(symbol).attr(qn::name<"inject">())(copy);
}

namespace {

nb::object module_path(nb::handle module) { return module_objects::module_path(module); }

bool future_annotations_of(nb::handle module) { return module_objects::module_kernel(module).future_annotations; }

nb::object make_result(nb::handle code, nb::handle variables, nb::handle before) {
    nb::object result = action_classes().ExecResult(code, variables);
    // The names from before the run are set on the kernel and not passed to the constructor. A
    // result that a Python override builds therefore has none, and install_result() then treats
    // its names as the whole namespace.
    rec::kernel_of<ExecResultKernel>(result).before = nb::borrow(before);
    return result;
}

void scan_code(nb::handle module, nb::handle code) {
    qn::call_method(module_objects::module_kernel(module).code_functions, qn::name<"scan_code">(), code);
}

} // namespace

// Evaluates an expression with the module's live names as globals and a copy of the container's as
// locals, so a name it binds locally goes away with the copy. Anything that is not an expression
// node raises an AssertionError.
nb::object container_eval_node(nb::handle self, nb::handle node, nb::handle module_symbol) {
    require_node(node, engine_ast::classes().expr);
    nb::object run = instrument_node(self, node, module_symbol);
    nb::object module = module_of(self);
    nb::object value;
    errors::run_user_code(
        [&] {
            value = utils::ast_utils::eval_node(run, module_path(module), get_namespace(module),
                                                qn::dict_copy(get_namespace(self)));
        },
        module_path(module));
    return value;
}

// Runs one statement as if it stood in the container's body and returns its names from before and
// after. The container itself is not written here, which is what lets install_result() apply the
// difference later, also for a result that is used twice.
nb::object container_exec_node(nb::handle self, nb::handle node, nb::handle module_symbol, bool push) {
    require_node(node, engine_ast::classes().stmt);
    nb::object run = instrument_node(self, node, module_symbol);
    nb::object module = module_of(self);
    nb::object globals = get_namespace(module);
    nb::object locals = qn::dict_copy(get_namespace(self));
    // A second copy, because the statement changes locals while it runs and the comparison needs
    // the names as they were.
    nb::object before = qn::dict_copy(locals);
    // The container's names join the module's for the run (a comprehension
    // or nested scope reads them as globals); afterwards each overlay key
    // that still holds the overlay's value goes back to what it was, so the
    // statement's own global writes, and other threads', stay.
    std::vector<InstalledKey> overlay;
    for (auto [key, value] : nb::borrow<nb::dict>(before)) {
        nb::object old = item_or_missing(globals, key);
        // When the container is the module itself, both sides hold the same values, so each key is
        // skipped and there is nothing to lay over.
        if (old.is_valid() && old.is(value)) continue;
        // Take x=1 in a class and x=9 in its module. During the run the global x reads 1, and
        // afterwards it is 9 again. If the statement itself set the global x to 5, the value is no
        // longer the one laid over, and 5 stays.
        overlay.push_back({nb::borrow(key), nb::borrow(value), old});
    }
    nb::object code;
    {
        // The guard is in place before the first overlay key is written, so a failure half way
        // through the writes is undone as well. Keys not reached yet do not hold the overlay's
        // value and are passed over.
        auto restore = qn::on_scope_exit([&] {
            for (InstalledKey &k : overlay) {
                PyObject *now = PyDict_GetItemWithError(globals.ptr(), k.key.ptr()); // borrowed
                if (!now || now != k.value.ptr()) {
                    PyErr_Clear();
                    continue;
                }
                int r = k.old.is_valid() ? PyDict_SetItem(globals.ptr(), k.key.ptr(), k.old.ptr())
                                         : PyDict_DelItem(globals.ptr(), k.key.ptr());
                if (r < 0) throw nb::python_error();
            }
        });
        for (InstalledKey &k : overlay) store_item(globals, k.key, k.value);
        errors::run_user_code(
            [&] {
                // The last argument is true when instrument_node() gave back a node other than the
                // one passed in.
                code = utils::ast_utils::exec_node(run, module_path(module), globals, locals,
                                                   future_annotations_of(module), !run.is(node));
            },
            module_path(module));
    }
    // Runs only after the globals are back as they were, and not at all if the statement raised.
    if (push) scan_code(module, code);
    return make_result(code, locals, before);
}

// Container.Exec

void exec_post_init(nb::handle self) {
    ActionKernel &k = action_kernel(self);
    // An Exec works in its own container, so the snapshot is of obj and not of a parent, as it is
    // for an Update.
    k.namespace_backup = qn::dict_copy(get_namespace(k.obj));
}

void exec_execute(nb::handle self) {
    ActionKernel &k = action_kernel(self);
    // An Exec carries a bare statement and no new symbol, hence None. The instrumentation then
    // falls back to the module's present symbol.
    nb::object result = exec_node(k.obj, k.node, nb::none(), true);
    install_result(k.obj, result, k.installed);
}

nb::object exec_get_start_line(nb::handle self) { return engine_ast::lineno(action_kernel(self).node); }

nb::object exec_get_end_line(nb::handle self) { return utils::ast_utils::last_line_of(action_kernel(self).node); }

void exec_rollback(nb::handle self) {
    ActionKernel &k = action_kernel(self);
    // The same rule as in update_rollback(): no record after the built-in execute means nothing
    // was installed, and the snapshot is kept for an execute written in Python.
    if (k.installed.recorded || !own_execute(self)) return undo_delta(k.obj, k.installed);
    restore_backup(k.obj, k.namespace_backup);
}

nb::object exec_describe(nb::handle self, bool sanitize) {
    ActionKernel &k = action_kernel(self);
    nb::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
    return action_format_description(cls, k.obj, engine_ast::lineno(k.node),
                                     utils::ast_utils::last_line_of(k.node), sanitize);
}

// Container.Add

void add_post_init(nb::handle self) { action_kernel(self).scope = action_kernel(self).obj; }

// Runs the node once, however many names the change lists in symbols. Names that the statement
// binds beyond those are installed too, because install_result() goes by what changed and not by
// the symbols.
void add_execute(nb::handle self) {
    ActionKernel &k = action_kernel(self);
    nb::object result = exec_node(k.scope, k.node, sm::module_of(k.new_symbol), true);
    install_result(k.scope, result, k.installed);
    // exec_node registered the new code already: a second scan of it finds
    // nothing new, so it is left out.
}

// Gives one line for each symbol, joined by line breaks with none at the end. Two new names make
// two lines, and an empty list makes an empty text. The lines come from each symbol's own node.
nb::object add_describe(nb::handle self, bool sanitize) {
    ActionKernel &k = action_kernel(self);
    nb::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
    std::string out;
    bool first = true;
    for (nb::handle symbol : nb::borrow<nb::list>(nb::steal(PySequence_List(k.symbols.ptr())))) {
        nb::object node = sm::symbol_node(symbol);
        if (!first) out += "\n";
        first = false;
        out += qn::str_utf8(action_format_symbol_description(cls, symbol, engine_ast::lineno(node),
                                                        utils::ast_utils::last_line_of(node), sanitize));
    }
    return nb::str(out.c_str());
}

// To users of the public interface an Add appears as an Update, with the container as its object.
nb::object add_to_public(nb::handle self) { return action_to_public_as(self, public_kind("Update")); }

// ChildLookupError: no message of its own.
void child_lookup_error_post_init(nb::handle self) { nb::setattr(self, "args", nb::tuple()); }

} // namespace members

} // namespace quillon::tarvine::reload_engine::reload_objects
