/*
 * Carries out the IDE's commands that change the running program: applying a quick configuration,
 * reloading a file's text, replacing the set of open files and dropping stack frames. Each
 * post-init function moves the raw field into the kernel, and the matching perform function reads
 * it from there, so it must run first. A perform function checks its input before it acts; it then
 * either answers with plain_return or leaves through refuse, which does not come back. The
 * log-field functions decide what of a command may be logged.
 */
#include "tarvine/ide/commands/general_commands.hpp"

#include "module_names.hpp"
#include "tarvine/consts.hpp"
#include "tarvine/core.hpp"
#include "tarvine/file_watcher.hpp"
#include "tarvine/frames.hpp"
#include "tarvine/ide/events/event_bases.hpp"
#include "tarvine/ide/main_module.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/quick_config.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/source_cache.hpp"
#include "tarvine/utils/debugger.hpp"
#include "tarvine/utils/thread.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/values.hpp"
#include "seams.hpp"

#include <filesystem>

namespace quillon::tarvine::ide::commands::common {

namespace {

const log_manager::ModuleLogger &logger() { return log_manager::module_logger(modules::tarvine_ide_commands_common); }

CommonKernel &kernel(nb::handle self) { return rec::kernel_of<CommonKernel>(self, "command"); }

nb::object core_attr(nb::handle core, nb::handle name) { return nb::getattr(core, name); }

} // namespace

// ---- QuickConfig

void quick_config_post_init(nb::handle self) {
    // Only the presence of "content" is settled here. Its shape is judged in quick_config_perform,
    // where a bad one becomes a refusal.
    CommonKernel &k = kernel(self);
    k.data = k.fields["content"];
}

nb::object quick_config_perform(nb::handle self) {
    CommonKernel &k = kernel(self);
    // Checked whole first: a record that half applies stays half applied.
    std::string problem = quick_config::problem(k.data);
    // An empty text means that no problem was found; anything else is the reason given to the IDE.
    if (!problem.empty()) refuse("quick configuration refused: " + problem);
    // The typed configuration is used directly when the core is a native one that has it.
    // Otherwise the same data goes to the apply method of the Python object.
    core::Core *core = core::as_core(k.core);
    if (core && core->quick_config.typed) core->quick_config.typed->apply(k.data);
    else core_attr(k.core, qn::name<"quick_config">()).attr("apply")(k.data);
    return plain_return();
}

// ---- RestartFrame, RestartFunctionFrames

nb::object restart_perform(nb::handle) { qn::raise<qn::NotImplementedError>(""); }

// ---- ReloadFile

void reload_file_post_init(nb::handle self) {
    // The type is checked while the command is built, so perform can store the data as source text
    // without testing it again.
    CommonKernel &k = kernel(self);
    k.data = k.fields["content"];
    if (!PyUnicode_Check(k.data.ptr())) qn::raise<qn::TypeError>("\"content\" must be a text");
}

// True when the received path may be reloaded; otherwise false with the reason in `why`, which the
// caller puts into its refusal.
bool reloadable_path(nb::handle file_watcher, nb::handle received, std::string &why) {
    std::string text = nb::cast<std::string>(nb::str(received));
    // Whole segments are compared, on the path as received and before it is resolved:
    // "src/../a.py" is refused, while "src/a..b.py" passes.
    for (const auto &part : std::filesystem::path(text)) {
        if (part == "..") {
            why = "the path has a \"..\" segment";
            return false;
        }
    }
    std::string resolved = file_watcher::resolve(received);
    // A watcher without watched_paths counts as having no roots, so every file is refused.
    nb::object roots = nb::getattr(file_watcher, qn::name<"watched_paths">(), nb::list());
    for (nb::handle root : roots) {
        std::string base = file_watcher::resolve(root);
        // A root can itself be the file, in which case the two resolved paths are equal.
        if (resolved == base) return true;
        // A bare prefix is not enough; it has to end at a separator. With the root "/srv/app", 8
        // characters long, "/srv/app/x.py" has "/" at index 8 and passes, but "/srv/app2/x.py" has
        // "2" there and does not. A root that ends in "/" already brings its separator. The size
        // test comes first and keeps that index in range.
        if (resolved.size() > base.size() && resolved.compare(0, base.size(), base) == 0 &&
            (base.back() == '/' || resolved[base.size()] == '/'))
            return true;
    }
    why = "the file is not under a watched path";
    return false;
}

nb::object reload_file_perform(nb::handle self) {
    CommonKernel &k = kernel(self);
    nb::object watcher = core_attr(k.core, qn::name<"file_watcher">());
    std::string why;
    if (!reloadable_path(watcher, k.fields["file"], why)) refuse("file reload refused: " + why);
    // Stored before the watcher hears of it, so its handler finds the text.
    source_cache::instance().store(k.file, k.data);
    // A null pointer means the watcher offers no direct call, and its Python method is used
    // instead.
    if (auto *direct = file_watcher::direct_on_file_modified(watcher)) direct(watcher, k.file);
    else nb::getattr(watcher, qn::name<"on_file_modified">())(k.file);
    return plain_return();
}

nb::object reload_file_log_fields(nb::handle self) {
    nb::dict fields = nb::borrow<nb::dict>(file_command_log_fields(self));
    if (fields.contains("content")) PyDict_DelItemString(fields.ptr(), "content"); // the editor's text stays out
    return fields;
}

// ---- UpdateOpenFiles

void update_open_files_post_init(nb::handle self) {
    CommonKernel &k = kernel(self);
    k.files = k.fields["files"];
}

nb::object update_open_files_perform(nb::handle self) {
    CommonKernel &k = kernel(self);
    // The set is a fresh one, so duplicates fall away and later changes to the received list do
    // not reach the active files. A value that cannot be iterated raises here, before anything is
    // replaced.
    PyObject *files = PySet_New(k.files.ptr()); // new reference
    if (!files) throw nb::python_error();
    main_module::set_active_files(k.ide, nb::steal(files), true);
    return plain_return();
}

nb::object update_open_files_log_fields(nb::handle self) {
    CommonKernel &k = kernel(self);
    // Built from nothing but the cleaned paths, so no other field of the command reaches the log.
    nb::list sane;
    for (nb::handle f : k.files) sane.append(sanitizing::path_of(f));
    nb::dict fields;
    fields["files"] = sane;
    return fields;
}

// ---- DropFrame

std::string reason_of(nb::python_error &e) {
    // Gives the type name and the message, as in "ValueError: bad frame", for use inside a
    // refusal.
    return qn::utf8(nb::steal(PyType_GetName(reinterpret_cast<PyTypeObject *>(e.type().ptr())))) + ": " +
           qn::utf8(nb::str(e.value()));
}

// Drops every frame from `frame`, the innermost, out to the wanted one, which is included. The
// caller has already found the id in this stack; without a match the loop would collect the whole
// stack.
void drop_frame_chain(nb::handle self, nb::handle frame) {
    CommandKernel &k = command_kernel(self);
    nb::list chain;
    for (nb::handle f : frame.attr("iter_back_frames")()) {
        chain.append(f);
        if (nb::getattr(f, "py_frame_id").equal(k.frame_id)) break;
    }
    size_t n = nb::len(chain);
    std::string id = nb::cast<std::string>(nb::str(k.frame_id));
    // The whole chain is checked before its first frame moves: a chain that
    // cannot be dropped is refused with every frame where it was.
    for (nb::handle f : chain) {
        // Frames that are not native records have no check to run beforehand, so a problem with
        // one of them shows only when it is dropped.
        if (!frames::is_frame_record(f)) continue;
        try {
            frames::check_drop(f);
        } catch (nb::python_error &e) {
            refuse("Frame " + id + " cannot be dropped: " + reason_of(e));
        }
    }
    // Innermost first; only the last drop lets the debugger's suspend notice through.
    for (size_t i = 0; i < n; ++i) {
        // With three frames, drops 0 and 1 are muted and drop 2 is not.
        bool mute = i != n - 1;
        // At a failure, i equals the number of drops already done: failing on the second of three
        // reports "1 of 3 frames".
        try {
            if (frames::is_frame_record(chain[i])) frames::drop(chain[i], mute);
            else chain[i].attr("drop")(nb::arg("mute_suspend") = mute);
        } catch (nb::python_error &e) {
            // A drop that fails moves nothing of its own frame; the frames
            // dropped before it stay dropped (the IDE heard of each).
            refuse("Frame " + id + " was dropped only in part (" + std::to_string(i) + " of " + std::to_string(n) +
                   " frames): " + reason_of(e));
        }
    }
}

nb::object drop_frame_perform(nb::handle self) {
    CommandKernel &k = command_kernel(self);
    nb::object instrumentation = core_attr(k.core, qn::name<"instrumentation">());
    if (instrumentation.is_none()) qn::raise<qn::AssertionError>("no frame reloader");
    // An interpreter that cannot drop frames is explained to the user by a log message and a
    // dialog, and the command still gets its ordinary reply, not a refusal.
    if (!seams::can_drop_frames()) {
        nb::str text = consts::user_text("drop_frame_needs_py310");
        logger().user_msg(text, {}, true);
        main_module::send_event(k.ide, events::make(events::Kind::ShowDialog, consts::user_text("python_too_old"), text));
        return plain_return();
    }
    nb::object frames = nb::getattr(instrumentation, "frames").attr("get_all_frames")();
    // Each entry pairs a thread with the frame its stack is walked from, outwards. The first stack
    // that holds the wanted id settles the command, by a drop or by a refusal.
    for (auto [thread, frame] : nb::borrow<nb::dict>(frames)) {
        bool found = false;
        for (nb::handle f : frame.attr("iter_back_frames")())
            found = found || nb::getattr(f, "py_frame_id").equal(k.frame_id);
        if (!found) continue;
        // Frame ids are addresses, reused at once: only a frame the IDE was
        // just shown, of a thread that is still held, is the one it means.
        std::string id = nb::cast<std::string>(nb::str(k.frame_id));
        if (!utils::debugger::is_suspended(thread)) refuse("Frame " + id + " is on a thread that is not suspended");
        // The IDE knows threads by the debugger's id, so the thread is translated before its last
        // stack is looked up.
        if (!main_module::was_in_last_stack(k.ide, utils::thread::pydevd_id_of(thread), k.frame_id))
            refuse("Frame " + id + " was not in the last stack sent to the IDE");
        drop_frame_chain(self, frame);
        return plain_return();
    }
    // Reached when no thread's stack holds the id. Since refuse does not come back, no return
    // follows it.
    refuse("Frame " + nb::cast<std::string>(nb::str(k.frame_id)) + " not found");
}

} // namespace quillon::tarvine::ide::commands::common
