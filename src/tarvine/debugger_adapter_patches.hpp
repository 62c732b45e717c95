// Where the pydevd builds differ for the patches of debugger_patches.hpp,
// found once, by feature, on the pydevd the process has loaded (the IDE's
// build, pydevd 3.x, or the copy debugpy vendors).
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <vector>

namespace quillon::tarvine {
namespace log_manager {
class ModuleLogger;
}
namespace utils::patch {
struct PatchRegistry;
}
} // namespace quillon::tarvine

namespace quillon::tarvine::debugger {

namespace nb = nanobind;

struct Hooks;

struct PatchShapes {
    // How a thread's stack reaches the IDE.
    enum class Stacks {
        none,   // neither shape below: stacks stay as pydevd makes them
        render, // make_thread_stack_str(self, frame, frame_to_lineno=None) renders the text itself
        filter, // both protocols walk NetCommandFactory._iter_visible_frames_info(self, py_db, frames_list, ...)
    };
    Stacks stacks = Stacks::none;
    nb::object stack_class; // the class whose method is replaced

    // For `render`: pydevd's helpers of the text.
    nb::object make_valid_xml_value, abs_path_real_path_and_base, is_real_file, norm_file_to_client;
    nb::object dont_trace, pydev_file, file_system_encoding;

    // pydevd's log module, and the names of it that write.
    nb::object log;
    nb::list log_names;

    // pydevd's thread listing, and every module holding it (by-name copies included).
    nb::object get_threads;
    nb::list thread_list_modules;
};

// The shapes of the loaded pydevd, detected on the first call; the chosen
// shapes are logged once. Needs pydevd loaded.
const PatchShapes &patch_shapes();

// What the patches keep for the life of the process, owned by the debugger
// module (a capsule in its dict), so it goes when the module does.
struct PatchState {
    std::unique_ptr<PatchShapes> shapes;
    nb::list hidden_threads; // weak references to threads and their owners
    std::vector<std::string> starting_libraries; // of the HiddenThreadStarts in force
    nb::object orig_trace_dispatch;
    // pydevd's getter of its debugger object as last seen, and the holder
    // whose field it only reads (invalid when it does more).
    nb::object global_getter, global_holder;
    nb::object trace_hooks, suspended_threads, step_redirect_paused;
    const Hooks *typed_hooks = nullptr; // trace_hooks, when it is the bridge's own record
    bool told_compiled_tracer = false;
};
PatchState &patch_state();

// What every patch file of the debugger uses: its logger, the registry that
// remembers each installed patch, and whether an object is a given str.
const log_manager::ModuleLogger &logger();
utils::patch::PatchRegistry &registry();
bool text_is(PyObject *text, const char *want);

} // namespace quillon::tarvine::debugger
