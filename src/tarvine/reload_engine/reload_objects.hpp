// quillon.tarvine.reload_engine.reload_objects: the engine objects that
// mirror a live module and its members, and the reversible actions a
// change of their source turns into.
//
// Every class of the family (and of the kinds built on it) is a record of
// the builder whose state is a typed kernel: ObjectKernel for the objects,
// ActionKernel for the actions. C++ reads `kernel_of<ObjectKernel>(o).parent`,
// never a field by name. Each operation a kind or a Python subclass may
// replace is reached through one dispatcher below: the C++ road while the
// object's class keeps the builder's member (an Override, cached per type
// version), the Python override otherwise.
//
// Namespaces are changed by deltas. A statement re-run for an action binds,
// rebinds or deletes some names; the action installs exactly those and
// remembers what each key held, and its rollback puts a key back only
// while it still holds what the action put there. Names that the running
// program (or a function the statement called) bound meanwhile survive.
#pragma once

#include "qn/record.hpp"

#include <nanobind/nanobind.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace quillon::tarvine::reload_engine::reload_objects {

namespace nb = nanobind;
namespace rec = qn::record;

// ---- kernels

struct BaseObjectKernel : rec::Kernel {
    nb::object module; // the engine Module that owns the object
    nb::object py_obj; // the live value
    nb::object symbol; // its definition in the module's current symbol tree
    QN_KERNEL_MEMBERS(rec::Kernel, module, py_obj, symbol)
};

struct ObjectKernel : BaseObjectKernel {
    nb::object parent; // the Container that holds it (None for a module)
    nb::object key;    // the key under which the parent's namespace holds it
    QN_KERNEL_MEMBERS(BaseObjectKernel, parent, key)
};

// One key an action wrote into a namespace: what it put there (invalid:
// the action deleted the key) and what the key held before (invalid: the
// key was missing).
struct InstalledKey {
    nb::object key, value, old;
};
struct NamespaceDelta {
    std::vector<InstalledKey> keys;
    bool recorded = false; // an install ran (perhaps installing nothing)
    int visit(visitproc visit, void *arg) {
        for (InstalledKey &k : keys)
            if (int r = qn::gc::visit_members(visit, arg, k.key, k.value, k.old)) return r;
        return 0;
    }
};

// The state of an engine action. Each action class shows Python the fields
// it declares; the kernel holds what any of the engine's actions needs.
struct ActionKernel : rec::Kernel {
    nb::object obj;                  // the engine object acted on
    nb::object start_line, end_line; // set once, at construction
    bool enabled = true;             // highlighted by the IDE
    // The namespace the action changes and its copy.
    nb::object parent, scope, namespace_backup;
    // The definitions acted on.
    nb::object new_symbol, old_symbol, node, symbols;
    nb::object referrers;            // a DeepUpdate's Referrer records, in the order made
    nb::object reason;               // why a NotReloaded action's code does not run
    NamespaceDelta installed;        // what execute installed, for rollback
    bool child_existed = false;      // a Delete found the attribute it removed
    QN_KERNEL_MEMBERS(rec::Kernel, obj, start_line, end_line, parent, scope, namespace_backup, new_symbol,
                      old_symbol, node, symbols, referrers, reason, installed)
};

// A reference a DeepUpdate replaced: `py_obj` held `value` under `key` of
// `mapping` (its dict; for a class, the class's own dict).
struct ReferrerKernel : rec::Kernel {
    nb::object py_obj, mapping, key, value, manager;
    QN_KERNEL_MEMBERS(rec::Kernel, py_obj, mapping, key, value, manager)
};

// What running one statement in a container gave: its code, the names as
// the statement left them, and (C++ only) those names before it ran, from
// which the delta to install is computed.
struct ExecResultKernel : rec::Kernel {
    nb::object code, variables, before;
    QN_KERNEL_MEMBERS(rec::Kernel, code, variables, before)
};

// Any engine object (a BaseObject and everything derived from it).
BaseObjectKernel &base_object_kernel(nb::handle obj);
// An engine object a container holds (an Object and its kinds).
ObjectKernel &object_kernel(nb::handle obj);
ActionKernel &action_kernel(nb::handle action);

// ---- the family's classes (set by the module's init)

// The objects' classes are made with the module; the actions' classes
// (Action and its kinds, ExecResult, ChildLookupError, the nested Update,
// Delete, ... classes) only for the first reload that needs them, since
// every import makes engine modules but only a reload acts.
struct Classes {
    nb::object BaseObject, Object, Container;
    nb::object Module; // module_objects.Module, once built
    // Set once the actions are made:
    nb::object Action, NamespaceAction, ExecResult, ChildLookupError;
    nb::object Referrer; // Object.DeepUpdate.Referrer
    nb::object ObjectUpdate, ObjectDelete, ObjectDeepUpdate, ContainerUpdate, ContainerAdd; // the nested actions
};
const Classes &classes();
// classes(), with the actions' classes made first if they are not yet.
const Classes &action_classes();

// ---- operations, each through its Override

// Actions.
void perform(nb::handle action);
void rollback(nb::handle action);
std::string describe(nb::handle action, bool sanitize = false);
// The text of `what` on the console when the runtime is verbose.
void print_if_verbose(nb::handle what);
nb::object to_public(nb::handle action_or_object);
long get_order(nb::handle action);

// Objects.
std::string describe_full(nb::handle obj, bool sanitize = false);
std::string full_type_name(nb::handle obj);
nb::object get_actions(nb::handle obj, nb::handle change);

// Containers.
nb::object get_namespace(nb::handle container);
void set_namespace(nb::handle container, nb::handle new_namespace);
nb::object exec_node(nb::handle container, nb::handle node, nb::handle module_symbol = nb::none(), bool push = true);
nb::object eval_node(nb::handle container, nb::handle node, nb::handle module_symbol = nb::none());
nb::object instrument_node(nb::handle container, nb::handle node, nb::handle module_symbol = nb::none());
nb::object create_child(nb::handle container, nb::handle symbol);
nb::object lookup_child(nb::handle container, nb::handle symbol);
void set_child(nb::handle container, nb::handle obj);
void delete_child(nb::handle container, nb::handle obj);

// Class operations of the kinds (matches, get_priority, get_parent_types,
// create): the C++ road while the kind keeps the builder's class method.
bool kind_matches(nb::handle kind, nb::handle symbol, nb::handle py_obj, nb::handle container);
long long kind_priority(nb::handle kind);
nb::object kind_parent_types(nb::handle kind);
nb::object kind_create(nb::handle kind, nb::handle symbol, nb::handle py_obj, nb::handle parent, nb::handle key);

// ---- namespace deltas (the kernels of every namespace-changing action)

// Installs into `container` the names `result` (an ExecResult) bound,
// rebound or deleted relative to the names before its run, records them in
// `into`, and leaves every other name as it is now.
void install_result(nb::handle container, nb::handle result, NamespaceDelta &into);
// Puts back each key of `delta` that still holds what was installed.
void undo_delta(nb::handle container, NamespaceDelta &delta);

// ---- statements run once per reload

// While one reload performs its actions, a statement of the saved text runs
// once however many of the names it binds have an action: the first action
// that runs it keeps the result (an ExecResult) and the others install their
// names from it, as a fresh import runs the statement once. Outside a reload
// nothing is kept. The outermost scope of a thread holds the runs.
class StatementRuns {
public:
    StatementRuns();
    ~StatementRuns();
    StatementRuns(const StatementRuns &) = delete;
    StatementRuns &operator=(const StatementRuns &) = delete;

private:
    bool owner_;
};
// The result of the run of `nodes`, in this order, in `scope` in this
// reload; an invalid object when they have not run (or no reload runs).
nb::object statement_run(nb::handle scope, const std::vector<nb::object> &nodes);
void remember_statement_run(nb::handle scope, const std::vector<nb::object> &nodes, nb::handle result);

// Fails as `assert isinstance(node, ast.<category>)` would.
void require_node(nb::handle node, nb::handle category);

// ---- the members of the family's classes, as the face registers them
namespace members {
// Action
void action_post_init(nb::handle self);
void action_log(nb::handle self);
void action_rollback(nb::handle self);
void action_execute(nb::handle self);
void action_perform(nb::handle self);
void action_pre_execute(nb::handle self);
void action_post_execute(nb::handle self);
nb::object action_repr(nb::handle self);
nb::object action_get_start_line(nb::handle self);
nb::object action_get_end_line(nb::handle self);
nb::object action_describe(nb::handle self, bool sanitize);
nb::object action_format_description(nb::handle cls, nb::handle obj, nb::handle start_line, nb::handle end_line,
                                     bool sanitize);
nb::object action_format_symbol_description(nb::handle cls, nb::handle symbol, nb::handle start_line,
                                            nb::handle end_line, bool sanitize);
nb::object action_to_public_as(nb::handle self, nb::handle kind);
nb::object action_to_public(nb::handle self);
long action_get_order(nb::handle self);
// NamespaceAction
void namespace_action_pre_execute(nb::handle self);
void namespace_action_rollback(nb::handle self);
// BaseObject
nb::object object_describe(nb::handle self, bool sanitize);
nb::object object_describe_full(nb::handle self, bool sanitize);
nb::object object_titled(nb::handle self, nb::handle full_name);
nb::object object_full_type_name(nb::handle self);
nb::object object_to_public_as(nb::handle self, nb::handle kind, nb::kwargs extra);
nb::object object_to_public(nb::handle self);
nb::object object_repr(nb::handle self);
// Object
nb::object object_create(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle parent, nb::handle key);
long long object_get_priority(nb::handle cls);
nb::object object_get_parent_types(nb::handle cls);
nb::object object_get_actions(nb::handle self, nb::handle change);
nb::object object_on_update(nb::handle self, nb::handle change);
nb::object object_on_replace(nb::handle self, nb::handle change);
nb::object object_on_delete(nb::handle self, nb::handle change);
nb::object object_on_move(nb::handle self, nb::handle change);
bool object_holds(nb::handle self, nb::handle py_obj);
bool object_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
// Object.Update, Object.Delete, Object.DeepUpdate (+ Referrer)
void update_post_init(nb::handle self);
void update_execute(nb::handle self);
nb::object update_get_start_line(nb::handle self);
nb::object update_get_end_line(nb::handle self);
void update_rollback(nb::handle self);
nb::object update_to_public(nb::handle self);
void delete_post_init(nb::handle self);
void delete_execute(nb::handle self);
void delete_rollback(nb::handle self);
nb::object delete_describe(nb::handle self, bool sanitize);
void deep_update_post_init(nb::handle self);
nb::object deep_update_get_referrers(nb::handle self, nb::handle obj);
void deep_update_replace_references(nb::handle self, nb::handle replaced, nb::handle replacement);
void deep_update_execute(nb::handle self);
void deep_update_rollback(nb::handle self);
nb::object deep_update_to_public(nb::handle self);
void referrer_perform(nb::handle self);
// Container
nb::object container_find_child_type(nb::handle self, nb::handle symbol, nb::handle py_obj);
nb::object container_get_actions(nb::handle self, nb::handle change);
nb::object container_on_exec(nb::handle self, nb::handle change);
nb::object container_on_add(nb::handle self, nb::handle change);
nb::object container_on_update(nb::handle self, nb::handle change);
nb::object container_create_child(nb::handle self, nb::handle symbol);
nb::object container_lookup_child(nb::handle self, nb::handle symbol);
nb::object container_get_namespace(nb::handle self);
void container_set_namespace(nb::handle self, nb::handle new_namespace);
void container_set_child(nb::handle self, nb::handle obj);
void container_delete_child(nb::handle self, nb::handle obj);
long long container_get_priority(nb::handle cls);
nb::object container_to_public(nb::handle self);
nb::object container_child_types(nb::handle self);
nb::object container_get_exec_namespace(nb::handle self);
nb::object container_instrument_node(nb::handle self, nb::handle node, nb::handle module_symbol);
nb::object container_eval_node(nb::handle self, nb::handle node, nb::handle module_symbol);
nb::object container_exec_node(nb::handle self, nb::handle node, nb::handle module_symbol, bool push);
// Container.Exec, Container.Add
void exec_post_init(nb::handle self);
void exec_execute(nb::handle self);
nb::object exec_get_start_line(nb::handle self);
nb::object exec_get_end_line(nb::handle self);
void exec_rollback(nb::handle self);
nb::object exec_describe(nb::handle self, bool sanitize);
void add_post_init(nb::handle self);
void add_execute(nb::handle self);
nb::object add_describe(nb::handle self, bool sanitize);
nb::object add_to_public(nb::handle self);
// Object.NotReloaded: an edit the reload does not run, told to the user
nb::object object_on_not_reloaded(nb::handle self, nb::handle change);
nb::object not_reloaded_describe(nb::handle self, bool sanitize);
void not_reloaded_execute(nb::handle self);
void not_reloaded_post_execute(nb::handle self);
void not_reloaded_rollback(nb::handle self);
// ChildLookupError
void child_lookup_error_post_init(nb::handle self);
} // namespace members

// What gc.get_referrers reports for `obj`, without the runtime's own frames.
nb::object referrers(nb::handle obj);

// Keeps the family's classes in the module's state; called by the face,
// with the function that makes the actions' classes and fills them in.
void install_classes(nb::handle module, Classes classes, void (*make_actions)());
// `nested`: Object.Update, Object.Delete, Object.DeepUpdate, Container.Update, Container.Add.
void set_action_classes(nb::handle action, nb::handle namespace_action, nb::handle exec_result,
                        nb::handle child_lookup_error, nb::handle referrer, std::array<nb::handle, 5> nested);
// The engine Module class, built after the family by module_objects.
void set_module_class(nb::handle module_class);

} // namespace quillon::tarvine::reload_engine::reload_objects
