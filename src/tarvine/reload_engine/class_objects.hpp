// quillon.tarvine.reload_engine.class_objects: the engine kinds of classes
// and their members (methods, initialisers, lambdas bound in class bodies,
// property accessors, enums and their members).
//
// A live class keeps its identity through every reload: new code is
// compiled in the context of the live class (the statement runs as class
// body code, in a copy of the class's namespace, and the `__class__` cell
// it made is pointed at the live class), and the class is then written by
// attribute assignment only, so the interpreter's type caches follow.
#pragma once

#include "tarvine/reload_engine/reload_objects.hpp"

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace quillon::tarvine::reload_engine::class_objects {

namespace nb = nanobind;
namespace rec = qn::record;
namespace ro = reload_objects;

// The state of the class kinds' own actions, beyond what every action holds.
struct ClassActionKernel : ro::ActionKernel {
    // Enum.Add, EnumAttr.Delete: copies of the three member tables (and, for
    // flags, the masks), taken when the action is made.
    nb::object member_maps_backup;
    nb::object flag_masks_backup;
    // Enum.Add: the names it grafted into the live enum, in order.
    nb::object grafted;
    // EnumAttr.Update: the member's value before, and the value-table
    // entries the update moved.
    nb::object old_enum_value;
    bool dropped_old_entry = false, added_new_entry = false;
    nb::object new_value_key;
    // PropertyMethod.Delete: the property the class held.
    // held in the class's own namespace; skipped: the getter's removal took it.
    nb::object old_value;
    bool old_value_own = false, skipped = false;
    // DataClass.Update: attribute -> its value before; attributes it made;
    // attributes whose saved value the class only inherited.
    nb::object saved_attrs, added_attrs, inherited_attrs;
    QN_KERNEL_MEMBERS(ro::ActionKernel, member_maps_backup, flag_masks_backup, grafted, old_enum_value,
                      new_value_key, old_value, saved_attrs, added_attrs, inherited_attrs)
};

ClassActionKernel &class_action_kernel(nb::handle action);

// ---- the kinds' classes (set by the module's init)

struct Classes {
    nb::object Class, Enum, EnumAttr, Method, InitMethod;
    nb::object ClassUpdate; // Class.Update
};
const Classes &classes();
void install_classes(nb::handle module, Classes classes);

// ---- class context

// `name` as the class body of a class named `class_name` spells it: a
// private name (two leading underscores, not a dunder) gets the class's
// name in front.
std::string mangled(const std::string &name, const std::string &class_name);
// The symbol's key in the namespace of the live class of `owner` (a Class
// object): its key text, mangled.
nb::object class_key(nb::handle owner, nb::handle name);

// Runs `node` as a statement of the class body of `owner` (a Class
// object): in a copy of the live class's namespace, with the module's
// globals, its private names mangled as the live class's body mangles them
// and its `__class__` cell holding the live class. The live class and the
// module are left as they were. The result's variables are the namespace
// after the run. With `push`, the functions it made are registered with
// the module's code-function map.
nb::object exec_in_class(nb::handle owner, nb::handle node, nb::handle module_symbol, bool push);

// The class body code that `node` compiles to as a statement of the body
// of `owner`'s class, compiled as exec_in_class compiles it but not run.
nb::object compile_in_class(nb::handle owner, nb::handle node, nb::handle module_symbol);

// The class that `class_node` (a class statement) builds, run where the
// statement of `obj` (a Class object) stands: in its enclosing class's body
// or at module level, binding nothing in the live namespaces and
// registering nothing.
nb::object temporary_class(nb::handle obj, nb::handle class_node, nb::handle module_symbol);

// The functions reachable from `value` (itself, a method's __func__, a
// property's accessors, a __wrapped__ chain), at most `limit` of them.
std::vector<nb::object> functions_in(nb::handle value, size_t limit = 16);
// Points every closure cell of the functions in `value` that holds `from`
// at `to`.
void retarget_cells(nb::handle value, nb::handle from, nb::handle to);
// Registers with the module's code-function map each function reachable
// from the values of `namespace_` that runs one of the code objects nested
// directly in `code`; the module's heap scan of `code` when one is not found.
void register_functions(nb::handle module, nb::handle code, nb::handle namespace_, nb::handle before);

// Writes `new_namespace` into the live class `cls` by attribute assignment:
// deletes the names it lacks, assigns the names whose value is not the one
// the class holds (assigning an unchanged value would only reset the
// class's caches, and an enum refuses it for its members).
void write_class_namespace(nb::handle cls, nb::handle new_namespace);

// Raises the reload's MessageError for a class statement change that a live
// class cannot take: new bases, a new instance layout (its __slots__).
void refuse_untakeable_changes(nb::handle obj, nb::handle change);
// Raises it when the members a class decorator generated for the live
// class (code from outside the class body) would come out otherwise from
// the new text: those are not reloaded with the body's definitions.
void refuse_changed_generated_members(nb::handle obj, nb::handle change);

// ---- the members, as the face registers them
// While a module update performs its actions, the edited initialisers wait
// to run again until all of them are in: an instance whose initialiser
// reaches several edited ones (super().__init__()) runs it once, with the
// new code of each, as making it again would. The outermost scope of a
// thread collects them; `run` re-runs them, each instance once.
class InitRuns {
public:
    InitRuns();
    ~InitRuns();
    InitRuns(const InitRuns &) = delete;
    InitRuns &operator=(const InitRuns &) = delete;
    void run();

private:
    bool owner_;
};

namespace members {
// Class
bool class_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
long long class_get_priority(nb::handle cls);
nb::object class_get_parent_types(nb::handle cls);
nb::object class_on_update(nb::handle self, nb::handle change);
void class_set_namespace(nb::handle self, nb::handle new_namespace);
nb::object class_lookup_child(nb::handle self, nb::handle symbol);
void class_set_child(nb::handle self, nb::handle obj);
void class_delete_child(nb::handle self, nb::handle obj);
nb::object class_exec_node(nb::handle self, nb::handle node, nb::handle module_symbol, bool push);
nb::object class_to_public(nb::handle self);
void class_add_execute(nb::handle self);
nb::object class_update_get_end_line(nb::handle self);
// Enum, Enum.Add
bool enum_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
long long enum_get_priority(nb::handle cls);
nb::object enum_get_parent_types(nb::handle cls);
nb::object enum_to_public(nb::handle self);
void enum_add_post_init(nb::handle self);
void enum_add_execute(nb::handle self);
void enum_add_rollback(nb::handle self);
// EnumAttr, EnumAttr.Update, EnumAttr.Delete
bool enum_attr_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
long long enum_attr_get_priority(nb::handle cls);
nb::object enum_attr_get_parent_types(nb::handle cls);
nb::object enum_attr_to_public(nb::handle self);
void enum_attr_update_post_init(nb::handle self);
void enum_attr_update_execute(nb::handle self);
void enum_attr_update_rollback(nb::handle self);
void enum_attr_delete_post_init(nb::handle self);
void enum_attr_delete_execute(nb::handle self);
void enum_attr_delete_rollback(nb::handle self);
// Method, Method.Update, Method.DeepUpdate
bool method_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
long long method_get_priority(nb::handle cls);
nb::object method_get_parent_types(nb::handle cls);
nb::object method_get_owner_class(nb::handle self);
nb::object method_to_public(nb::handle self);
nb::object method_compile_method(nb::handle cls, nb::handle owner, nb::handle symbol);
nb::object method_compile_function(nb::handle self, nb::handle symbol, nb::handle parent, nb::handle old_function);
nb::object method_update_build_new_function(nb::handle self, nb::handle old_function);
void method_deep_update_execute(nb::handle self);
void method_deep_update_rollback(nb::handle self);
// InitMethod, InitMethod.Update
bool init_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
long long init_get_priority(nb::handle cls);
long init_update_get_order(nb::handle self);
void init_update_post_execute(nb::handle self);
// LambdaMethod
bool lambda_method_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
long long lambda_method_get_priority(nb::handle cls);
nb::object lambda_method_get_parent_types(nb::handle cls);
nb::object lambda_method_to_public(nb::handle self);
// PropertyMethod, PropertyGet, PropertySet, PropertyDel and their Delete and DeepUpdate
bool property_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
long long property_get_priority(nb::handle cls);
nb::object property_get_property(nb::handle self);
nb::object property_to_public(nb::handle self);
void property_delete_post_init(nb::handle self);
nb::object property_delete_build_property(nb::handle self);
void property_delete_execute(nb::handle self);
void property_delete_rollback(nb::handle self);
void property_get_delete_execute(nb::handle self);
nb::object property_set_delete_build_property(nb::handle self);
nb::object property_del_delete_build_property(nb::handle self);
void property_deep_update_execute(nb::handle self);
void property_deep_update_rollback(nb::handle self);
} // namespace members

} // namespace quillon::tarvine::reload_engine::class_objects
