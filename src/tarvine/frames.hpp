// quillon.tarvine.frames: the record of each running frame of instrumented
// code (Frame) and the one registry of such records (FrameManager).
//
// Identity. A record holds its interpreter frame, and the manager keys its
// maps by that frame object while holding a reference to it, so a frame's
// address cannot be handed to a new frame while an entry for it exists. An
// entry leaves when the frame context of its frame exits (`forget`), when a
// return event finds the frame outside its body (`mark_finished`), and when
// a sweep finds that its frame has ended (no stack holds it any more and it
// will never run again). So a long-running program keeps the manager flat
// also with tracing off, and a new frame is never taken for a finished or a
// suspended one.
//
// Frame is a record of the builder derived from the engine's BaseObject;
// its state is FrameKernel. The operations below take the record (`self`).
#pragma once

#include "tarvine/reload_engine/reload_objects.hpp"
#include "tarvine/services.hpp"

#include <nanobind/nanobind.h>

#include <optional>
#include <unordered_map>

namespace quillon::tarvine::frames {

namespace nb = nanobind;
namespace rec = qn::record;

// Names shared with generated code.
inline constexpr const char *kModeVarName = "__vd_mode__";
inline constexpr const char *kMementosVarName = "__mementos__";
inline constexpr const char *kStale = "Stale";
inline constexpr const char *kRestart = "Restart";
inline constexpr const char *kDrop = "Drop";
inline constexpr long kHandlerLineOffset = 10000;

enum class ReloadMode { Restart, Drop };

// ---- the record

struct FrameKernel : reload_engine::reload_objects::BaseObjectKernel {
    // given
    nb::object core, frames, debugger, thread;
    // filled by the initialisation
    nb::object path;       // co_filename made absolute (links kept)
    nb::object func_name;  // co_name
    nb::object name;       // the same text
    nb::object frame_logger;
    nb::object frame_error; // the UserError the frame is held for, or None
    nb::object suspend_line; // None, or the line a requested suspend waits for
    long last_lineno = 0, first_lineno = 0, entry_line = 0;
    bool suspend_requested = false;
    QN_KERNEL_MEMBERS(reload_engine::reload_objects::BaseObjectKernel, core, frames, debugger, thread, path,
                      func_name, name, frame_logger, frame_error, suspend_line)
};

// The kernel of a Frame record; TypeError for anything else.
FrameKernel &frame_kernel(nb::handle self);
// Whether `obj` is a Frame record.
bool is_frame_record(nb::handle obj);
// The classes, set by the module's init.
struct Classes {
    nb::object Frame, FrameError, SuspendTimeoutError, ReloadMode;
};
const Classes &classes();
void set_classes(Classes c);

// Raises FrameError / SuspendTimeoutError.
[[noreturn]] void raise_frame_error(const std::string &message);
[[noreturn]] void raise_suspend_timeout();

// Reloadability: "__vd_mode__" among the code's constants.
bool is_code_reloadable(nb::handle code);
bool is_reloadable(nb::handle py_frame);

// Creation and lookup. `create` records nothing.
nb::object find_symbol(nb::handle py_frame, nb::handle core);
nb::object create(nb::handle py_frame, nb::handle frames, nb::handle debugger, nb::handle thread);
void frame_post_init(nb::handle self);

// Text forms and identity.
nb::object frame_repr(nb::handle self);
nb::object short_name(nb::handle self);
Py_hash_t frame_hash(nb::handle self);
bool frame_eq(nb::handle self, nb::handle other);

// Views.
nb::object last_f_lineno(nb::handle self); // None while last_lineno == first_lineno
long start_line(nb::handle self);          // f_lineno, read anew
nb::object code(nb::handle self);
nb::object full_name(nb::handle self);
nb::object local_name(nb::handle self);
long py_frame_id(nb::handle self);
bool is_stepping(nb::handle self);
void mark_errored(nb::handle self, nb::handle exception);
bool is_errored(nb::handle self);
// From the frame's own code flags (CO_COROUTINE), not its callers'.
bool is_coroutine(nb::handle self);
void update_last_lineno(nb::handle self);
void update(nb::handle self);

// Locals, stale mode, mementos.
nb::object get_mementos(nb::handle self);
bool is_stale(nb::handle self);
// Keeps the no_reload survivors and marks the frame stale, in one
// write-back; on failure the frame's locals are as they were.
void update_locals(nb::handle self);
void clear_trace(nb::handle self);
void set_locals(nb::handle self, nb::handle mapping);

// Restart and drop (run on a runtime thread while the frame's thread is
// held in the debugger; the line jump itself runs on that thread).
void restart(nb::handle self);
void step_out_to(nb::handle self);
void jump_to_reload_handler(nb::handle self, ReloadMode action);
void wait_for_suspend(nb::handle self);
void suspend(nb::handle self, bool wait);
void jump_to_line(nb::handle self, long line);
// The line jump, with the frame's mode written first when `mode` is not
// None, run on the frame's held thread through the bridge's trace-loop
// hand-over; a refused jump is raised and leaves the mode as it was.
void move_frame(nb::handle self, long line, nb::handle mode);
void drop(nb::handle self, bool mute_suspend);
// Raises what `drop` would raise before it moves anything (no caller to
// land in, no reload header to leave by), so a chain of drops is checked
// whole before its first frame moves.
void check_drop(nb::handle self);

// Navigation and debugger tracing.
void suspend_if_requested(nb::handle self);
// Code nested in reloadable code (comprehensions, generator expressions,
// lambdas) is passed over on the way up.
nb::object get_back_frame(nb::handle self, bool skip_stale);
nb::object require_back_frame(nb::handle self, bool skip_stale);
nb::object iter_back_frames(nb::handle self, bool skip_stale);
nb::object get_child_frame(nb::handle self);
nb::object get_original_frame(nb::handle self);
bool is_running(nb::handle self);
bool is_module(nb::handle self);
nb::list breakpoints(nb::handle self);
void enable_debugger_trace(nb::handle self);
bool is_at_first_line(nb::handle self);
bool is_line_in_body(nb::handle self);
bool is_past_end(nb::handle self);

// A held exception.
void handle_exception(nb::handle self, nb::handle exception);

// The function object an interpreter frame runs (a nested function's is
// the closure its enclosing call made), or None.
nb::object running_function(nb::handle py_frame);

// Whether an interpreter frame has ended: it returned (or raised) and will
// never run again. Not true of a suspended generator's frame.
bool frame_has_ended(nb::handle py_frame);

// ---- the manager

struct FrameManager {
    nb::object core, debugger, ide;

    // Records by interpreter frame; the map holds the frame (through the
    // record), so a key's address is not reused while it is a key.
    std::unordered_map<PyObject *, nb::object> records;
    // Frames a return event finished while they may still be on a stack
    // (a thread held at the return event), with a reference each.
    std::unordered_map<PyObject *, nb::object> finished;
    // The error held per thread ident (None once cleared).
    std::unordered_map<unsigned long, nb::object> errors;
    size_t next_sweep = 64;

    // What the collector sees (the maps' values; the keys are held by them).
    int visit_typed(visitproc visit, void *arg);
    void clear_typed();

    // Appends the two handlers to the bridge's hook lists.
    void post_init(nb::handle self);

    nb::object get_or_create(nb::handle self, nb::handle py_frame, nb::handle thread);
    nb::object find_frame(nb::handle py_frame) const;
    nb::dict get_all_frames(nb::handle self, bool skip_finished);
    void update(nb::handle self);
    nb::object get_thread_frame(nb::handle self, nb::handle thread, bool skip_finished);
    nb::object get_child_frame(nb::handle self, nb::handle frame);
    nb::object get_current_frame(nb::handle self);
    void mark_finished(nb::handle py_frame);
    bool is_finished(nb::handle py_frame) const;
    // Drops the entry of a frame whose frame context exits.
    void forget(nb::handle py_frame);
    // Drops the entries of frames that have ended; returns how many went.
    size_t sweep();
    void maybe_sweep();
    size_t size() const { return records.size(); }

    nb::object get_error(nb::handle thread) const;
    void set_error(nb::handle thread, nb::handle frame_error);
    void clear_error(nb::handle thread);

    void on_frame_return(nb::handle thread, nb::handle py_frame);
    void on_trace_line(nb::handle thread, nb::handle py_frame);
};

// The manager behind a Python object, or nullptr for a stand-in.
FrameManager *as_manager(nb::handle obj);

} // namespace quillon::tarvine::frames

QUILLON_SERVICE_MEMBERS(quillon::tarvine::frames::FrameManager) = {
    {"core", &frames::FrameManager::core, Init::keyword},
    {"debugger", &frames::FrameManager::debugger, Init::keyword},
    {"ide", &frames::FrameManager::ide, Init::keyword},
};
