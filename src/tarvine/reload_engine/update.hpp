// quillon.tarvine.reload_engine.update: the module updates of one reload.
//
// A module update carries one live module from the changes of a save to
// executed, recorded and reversible actions. Building it does all the
// preparation (changes, engine objects, their actions, the updates of the
// modules that imported what changed, the module's reload hooks); running
// it executes them in order and records each, so that a failed reload is
// rolled back, last first, from the patcher's list.
//
// ChangedModuleUpdate is the update of a saved file: it reads the file into
// a shadow tree, compares it with the live module's tree and, once its own
// actions ran, makes the new tree the module's. RelatedModuleUpdate is the
// update of a module that imported names of an updated one: only the import
// nodes through which it took what changed are run again.
#pragma once

#include "tarvine/reload_engine/reload_objects.hpp"

namespace quillon::tarvine::reload_engine::update {

namespace nb = nanobind;

struct ModuleUpdateKernel : reload_objects::ActionKernel {
    nb::object core;             // the runtime's Core
    nb::object executed_actions; // the reload's shared list
    nb::object symbol;           // the module's tree before this update
    nb::object actions;          // what the changes gave (later also the frame actions)
    nb::object related_updates;  // RelatedModuleUpdates, found while building
    nb::object object_cache;     // symbol -> [engine object]
    nb::object before_hooks, after_hooks;
    nb::object names;            // a related update's import nodes
    nb::object visited;          // modules updated in this reload, shared down the related tree
    nb::object new_text, old_text; // the saved text read, and the registered module's before the commit
    // The module's names, and its annotations dict with a copy of it, as
    // they were when the update began: what the rollback must give back.
    nb::object names_before, annotations, annotations_before;
    QN_KERNEL_MEMBERS(reload_objects::ActionKernel, core, executed_actions, symbol, actions, related_updates,
                      object_cache, before_hooks, after_hooks, names, visited, new_text, old_text, names_before,
                      annotations, annotations_before)
};

ModuleUpdateKernel &update_kernel(nb::handle update);

// The family's classes, set by the face.
struct Classes {
    nb::object ModuleUpdateBase, ChangedModuleUpdate, RelatedModuleUpdate;
};
const Classes &classes();
void install_classes(nb::handle module, Classes classes);

// A new ChangedModuleUpdate of the engine module `obj`, built (all its
// preparation done) and ready to perform.
nb::object changed_module_update(nb::handle core, nb::handle obj, nb::handle executed_actions);

// The thread body of one reload hook: calls `hook(*args)`; an ordinary error
// is printed as the user's traceback and goes no further.
void run_hook(nb::handle hook, nb::args args);
// The module's function over run_hook, the hook threads' target; set by the
// face, kept by the module.
void set_run_hook_function(nb::handle fn);

namespace members {
// ModuleUpdateBase
void post_init(nb::handle self);
void execute(nb::handle self);
void update_frames(nb::handle self);
void commit_symbol(nb::handle self);
void collect_changed(nb::handle self, nb::handle option, nb::handle result);
void collect_hooks(nb::handle self);
nb::object get_start_line(nb::handle self);
nb::object get_end_line(nb::handle self);
void pre_execute(nb::handle self);
void post_execute(nb::handle self);
nb::object compute_changes(nb::handle self);
nb::object find_objects(nb::handle self, nb::handle symbol);
void collect_related_updates(nb::handle self);
void build_actions(nb::handle self);
void rollback(nb::handle self);
// ChangedModuleUpdate
void changed_commit_symbol(nb::handle self);
nb::object changed_compute_changes(nb::handle self);
nb::object changed_describe(nb::handle self, bool sanitize);
nb::object changed_to_public(nb::handle self);
// RelatedModuleUpdate
void related_execute(nb::handle self);
void related_post_execute(nb::handle self);
nb::object related_compute_changes(nb::handle self);
nb::object related_describe(nb::handle self, bool sanitize);
void related_update_frames(nb::handle self);
} // namespace members

} // namespace quillon::tarvine::reload_engine::update
