// quillon.tarvine.reload_engine.member_objects: the engine kinds of a
// module's functions and values (functions, nested functions and the code
// containers that reach them, lambdas, variables, __all__, dict literals and
// their entries, imports, lists and tuples) and their actions.
//
// A changed function keeps its identity: its live object gets the new code
// (and docstring, and defaults when their expressions changed) in place, so
// every holder runs the new body from its next call. Nothing is written
// until every check passed: a code that cannot run in the live function
// (other free variables, a generator turned plain) is refused with a
// message, or, for a module-level function, its definition runs again and
// the new object replaces the old one (DeepUpdate).
//
// The kinds of other modules (the class kinds) derive from Function and use
// the pieces below: the kernels, the overridable operations (each through
// its dispatcher), and the code-swap kernel.
#pragma once

#include "tarvine/reload_engine/reload_objects.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace quillon::tarvine::reload_engine::member_objects {

namespace nb = nanobind;
namespace rec = qn::record;
namespace ro = reload_objects;

// ---- kernels

// Every function-like kind (FunctionBase and all kinds derived from it).
struct FunctionKernel : ro::ObjectKernel {
    nb::object function; // the live function object that runs the definition, or None
    QN_KERNEL_MEMBERS(ro::ObjectKernel, function)
};

struct CodeContainerKernel : ro::ObjectKernel {
    nb::object functions; // list: the live functions of the nested code, collected once
    QN_KERNEL_MEMBERS(ro::ObjectKernel, functions)
};

// FunctionBase.Update and the updates and moves derived from it.
struct FunctionUpdateKernel : ro::ActionKernel {
    nb::object attr_backup;        // dict: the patched attributes as they were
    bool defaults_changed = false; // the default expressions differ: the new values go in
    bool applied = false;          // execute changed the function; rollback puts it back
    // [(closure, its patched attributes as they were)]: closures of defs in
    // blocks of the function's body, which took their new code with it.
    nb::object closures;
    QN_KERNEL_MEMBERS(ro::ActionKernel, attr_backup, closures)
};

// List.Update and Dictionary.Update: what execute did, for the rollback.
struct ValueUpdateKernel : ro::ActionKernel {
    bool rebound = false;  // the name was bound to the new value (not a list or dict)
    bool refilled = false; // the live list took the new items
};

// A dict literal's live dict: where the entries it deleted stood.
struct DictionaryKernel : ro::ObjectKernel {
    nb::object deleted_order; // {key: [the dict's keys before that key was deleted]}
    QN_KERNEL_MEMBERS(ro::ObjectKernel, deleted_order)
};

// Imported.Update: for a star import, the names it bound before the reload.
struct ImportedUpdateKernel : ro::ActionKernel {
    nb::object exported; // {name: value} the star import gave when the update was made, or unset
    QN_KERNEL_MEMBERS(ro::ActionKernel, exported)
};

FunctionKernel &function_kernel(nb::handle obj);
FunctionUpdateKernel &function_update_kernel(nb::handle action);

// ---- the module's classes (set by the face)

struct Classes {
    nb::object FunctionBase, Function, NestedFunction, CodeContainer, Lambda;
    nb::object Variable, All, Dictionary, DictionaryItem, Import, Imported, Iterable, List, Tuple;
    // The source model's symbol classes the kinds test against.
    nb::object sym_function, sym_lambda, sym_variable, sym_dictionary, sym_dictionary_item, sym_imported;
    nb::object class_kind; // reload_engine.Class, once the class kinds exist
    nb::object FunctionUpdate; // Function.Update
};
const Classes &classes();
void install_classes(nb::handle module, Classes classes);

// ---- overridable operations of the function kinds, each through its dispatcher

// A new function object made from `symbol`'s definition, or None.
nb::object compile_function(nb::handle obj, nb::handle symbol, nb::handle parent, nb::handle old_function);
// The update's replacement for `old_function` (its new_symbol compiled).
nb::object build_new_function(nb::handle action, nb::handle old_function);
// The code object the kind stands for (a function's current __code__).
nb::object get_code(nb::handle obj);

// ---- the code swap (shared by every function-like kind)

// The live function of a definition: `value` itself or what it leads to
// (its __wrapped__ chain, the functions a wrapper's closure holds), then
// the module's code map, then one heap walk. A
// candidate counts only when it is a function named `name` whose globals are
// `globals_ns`; its code must start on `line` when `exact_line` (and always
// for what the map and the heap give). None when nothing fits. `replaced`,
// when given, is never the answer (the function a new one replaces).
nb::object find_live_function(nb::handle value, nb::handle name, nb::handle globals_ns, long line, bool exact_line,
                              nb::handle code_functions, nb::handle replaced = nb::handle());

// Fails with a MessageError naming `what` unless `code` can run as the code
// of `live`: the same free variables, in the same order (a closure's cells
// are fixed), and the same kind (plain, generator, coroutine, async generator).
void check_replacement_code(nb::handle live, nb::handle code, const std::string &what);

// The attributes an update may change, in the order they are written.
inline constexpr const char *kPatchedAttrs[] = {"__code__", "__defaults__", "__kwdefaults__", "__doc__"};
// Writes `code` onto `live`, then the defaults of `defaults_from` and the
// docstring of `doc_from` when given; all or nothing: a refused write puts
// back what was written before it.
struct Patch {
    nb::object code;
    nb::object defaults_from = {};
    nb::object doc_from = {};
};
void patch_function(nb::handle live, const Patch &patch);
// The patched attributes of `live` now, into `backup` (name -> value).
void take_backup(nb::handle live, nb::handle backup);
// Puts `backup` back onto `live`, in order.
void restore_backup(nb::handle live, nb::handle backup);

// `code` with every line moved by `delta`, its nested code objects too.
nb::object shifted_code(nb::handle code, long delta);
// The first code object below `outer` (nested ones first) named `name` that
// starts on `line` (any line when `line` < 0), or an invalid object.
nb::object find_nested_code(nb::handle outer, long line, nb::handle name);

// ---- running definitions without touching the live namespace

// A copy of the def `node` that compiles to the same code and runs nothing
// of the user's but its defaults (when `keep_defaults`): decorators become
// one identity decorator on the first one's line (the code keeps its first
// line), annotations go. The node's own parts are shared, not copied.
nb::object bare_definition(nb::handle node, bool keep_defaults);
// Runs the statement `node` with the container's names visible and returns
// the dict of the names it bound; the live namespace is never written. In a
// module: globals the live dict, locals a fresh dict (instrumented as at
// load, under the user-code guard, untraced).
nb::object run_detached(nb::handle container, nb::handle node, nb::handle module_symbol);
// The statement that defines `symbol`'s name as a fresh run of its source
// would: its node, followed by the later definitions of the same name.
nb::object definitions_block(nb::handle symbol);
// This reload's run of `new_symbol`'s definitions in `container` (an
// ExecResult), shared by every name their statement binds so that it runs
// once; `detached` runs it off the live namespace.
nb::object run_definitions(nb::handle container, nb::handle new_symbol, bool detached);
// Whether the name of `symbol` is defined again later in its scope.
bool defined_again(nb::handle symbol);

// Registers `function` in the code map of the engine module `module`.
void register_function(nb::handle module, nb::handle function);

// Whether `action` is a move: a definition that only changed lines gets its
// code shifted in place, and rebinds and runs nothing.
bool is_move(nb::handle action);

// Binds the action's object's key in its container to `value`, recorded in
// the action's delta; unbind_name takes it back while it still holds it.
void rebind_name(ro::ActionKernel &action, nb::handle value);
void unbind_name(ro::ActionKernel &action);

// ---- the members, as the face registers them
namespace members {
// FunctionBase
void function_base_post_init(nb::handle self);
nb::object function_base_compile_function(nb::handle self, nb::handle symbol, nb::handle parent,
                                          nb::handle old_function);
nb::object function_base_on_update(nb::handle self, nb::handle change);
nb::object function_base_on_add(nb::handle self, nb::handle change);
nb::object function_base_on_move(nb::handle self, nb::handle change);
long long function_base_get_priority(nb::handle cls);
nb::object function_base_get_parent_types(nb::handle cls);
bool function_base_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
nb::object function_base_get_code(nb::handle self);
nb::object function_base_to_public(nb::handle self);
// FunctionBase.Update
void function_update_post_init(nb::handle self);
void function_update_execute(nb::handle self);
nb::object function_update_build_new_function(nb::handle self, nb::handle old_function);
void function_update_rollback(nb::handle self);
// FunctionBase.DeepUpdate
void function_deep_update_execute(nb::handle self);
void function_deep_update_rollback(nb::handle self);
// Function
nb::object function_on_update(nb::handle self, nb::handle change);
nb::object function_on_move(nb::handle self, nb::handle change);
nb::object function_create_child(nb::handle self, nb::handle symbol);
nb::object function_full_type_name(nb::handle self);
// Function.Move
void function_move_execute(nb::handle self);
void function_move_pre_execute(nb::handle self);
void function_move_post_execute(nb::handle self);
// NestedFunction
void nested_post_init(nb::handle self);
nb::object nested_compile_function(nb::handle self, nb::handle symbol, nb::handle parent, nb::handle old_function);
void nested_update_execute(nb::handle self);
void nested_move_execute(nb::handle self);
// CodeContainer
void code_container_post_init(nb::handle self);
nb::object code_container_get_code(nb::handle self);
nb::object code_container_on_update(nb::handle self, nb::handle change);
nb::object code_container_on_move(nb::handle self, nb::handle change);
nb::object code_container_get_namespace(nb::handle self);
nb::object code_container_create_child(nb::handle self, nb::handle symbol);
// Lambda
nb::object lambda_on_update(nb::handle self, nb::handle change);
nb::object lambda_on_move(nb::handle self, nb::handle change);
void lambda_move_execute(nb::handle self);
bool lambda_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
long long lambda_get_priority(nb::handle cls);
nb::object lambda_to_public(nb::handle self);
// Variable, All
nb::object variable_get_parent_types(nb::handle cls);
bool variable_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
long long variable_get_priority(nb::handle cls);
nb::object variable_to_public(nb::handle self);
nb::object variable_on_update(nb::handle self, nb::handle change);
void variable_update_execute(nb::handle self);
nb::object all_get_parent_types(nb::handle cls);
bool all_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
long long all_get_priority(nb::handle cls);
nb::object all_to_public(nb::handle self);
// Dictionary, DictionaryItem
nb::object dictionary_lookup_child(nb::handle self, nb::handle symbol);
nb::object dictionary_get_parent_types(nb::handle cls);
bool dictionary_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
long long dictionary_get_priority(nb::handle cls);
nb::object dictionary_get_namespace(nb::handle self);
void dictionary_set_namespace(nb::handle self, nb::handle new_namespace);
void dictionary_set_child(nb::handle self, nb::handle obj);
void dictionary_delete_child(nb::handle self, nb::handle obj);
nb::object dictionary_to_public(nb::handle self);
nb::object dictionary_create(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle parent, nb::handle key);
nb::object dictionary_on_update(nb::handle self, nb::handle change);
void dictionary_add_execute(nb::handle self);
void dictionary_add_rollback(nb::handle self);
void dictionary_update_post_init(nb::handle self);
void dictionary_update_execute(nb::handle self);
void dictionary_update_rollback(nb::handle self);
nb::object dictionary_item_get_parent_types(nb::handle cls);
bool dictionary_item_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
long long dictionary_item_get_priority(nb::handle cls);
nb::object dictionary_item_on_update(nb::handle self, nb::handle change);
void dictionary_item_update_execute(nb::handle self);
void dictionary_item_update_rollback(nb::handle self);
// Import, Imported
bool import_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
nb::object import_get_parent_types(nb::handle cls);
long long import_get_priority(nb::handle cls);
nb::object import_to_public(nb::handle self);
nb::object import_on_delete(nb::handle self, nb::handle change);
bool imported_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
void imported_update_post_init(nb::handle self);
void imported_update_execute(nb::handle self);
void imported_update_post_execute(nb::handle self);
long long imported_get_priority(nb::handle cls);
nb::object imported_to_public(nb::handle self);
// Iterable, List, Tuple
nb::object iterable_get_parent_types(nb::handle cls);
nb::object iterable_to_public(nb::handle self);
nb::object iterable_get_namespace(nb::handle self);
nb::object iterable_create_child(nb::handle self, nb::handle symbol);
nb::object iterable_on_update(nb::handle self, nb::handle change);
nb::object iterable_on_add(nb::handle self, nb::handle change);
bool list_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
nb::object list_to_public(nb::handle self);
void list_update(nb::handle self, nb::handle items);
void list_update_post_init(nb::handle self);
void list_update_execute(nb::handle self);
void list_update_rollback(nb::handle self);
bool tuple_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
nb::object tuple_on_update(nb::handle self, nb::handle change);
nb::object tuple_to_public(nb::handle self);
void tuple_deep_update_execute(nb::handle self);
void tuple_deep_update_rollback(nb::handle self);
} // namespace members

} // namespace quillon::tarvine::reload_engine::member_objects
