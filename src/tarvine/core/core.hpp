// quillon.tarvine.core: the one runtime object of a process, which owns every
// long-lived service, runs the user's program and receives file events.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::core {

namespace nb = nanobind;

// A field that is unset (null) until its start-up step has run; reading it
// earlier raises AttributeError.
struct Core {
    nb::object project_root, target, patcher, instrumentation, file_watcher, kind_registry, user,
        source_modules, module_registry, extensions, ide, quick_config, fast_debug, frames, debugger,
        user_db, import_watcher, usage_endpoint;
};

// Watches start-up imports from a thread of its own.
struct ImportWatcher {
    nb::object ide, project_root, on_settled;
    double last_activity = 0; // time.monotonic() seconds
    nb::object known_files, pending_files, reported_files, flush_lock;
    nb::object watch_thread;
    bool stopped = false, settled = false, warned_many = false;
    double poll_interval = 0.5;

    void touch();
    void on_file_imported(nb::handle file);
};

// The launcher's road into the Core: the Core for `project_root` running
// `target` (importing the Core's module first, which loads the user
// configuration), its start hook, and its launch of the target.
nb::object create(nb::handle project_root, nb::handle target);
void setup(nb::handle core);
void launch(nb::handle core);

void bind_import_watcher(nb::module_ &m);
double monotonic_now();

} // namespace quillon::core
