// FrameHooks: the one service behind the hooks instrumented code calls
// (frame contexts, the escaped-exception hold, statement guards, module
// frame starts) and behind the debugger's events. Made by the frame reloader
// under a debugger; from then on the C-level hooks of frame_reloader_hooks.cpp
// land here.
#pragma once

#include "tarvine/services.hpp"

#include <unordered_map>

namespace quillon::tarvine::instrumentation::frame_reloader {

namespace nb = nanobind;

// What the hooks keep for one user thread (by its serial, thread_serial.hpp).
struct ThreadState {
    unsigned long ident = 0;
    // Names of the functions nested in the frames tracked on this thread.
    nb::object entered;
    // Held by an escaped exception since the hold began, and resumed in the
    // debugger since: the hold loop then lets the exception go, whatever
    // happened meanwhile to the thread's recorded error.
    bool held = false;
    bool resumed = false;
};

struct FrameHooks {
    nb::object core, debugger, frames;
    nb::object exception_tracking = nb::none(); // AcceptedExceptions
    nb::object line_profiler = nb::none();
    nb::object ignored_thread_idents = nb::none(); // set of int
    nb::object py_db = nb::none(); // pydevd's debugger object, when one runs
    bool always = true; // ErrorHandlingMode: Always, else BreakpointPresent
    bool ide_has_active_files = false; // read once: the IDE client's type is fixed

    FrameHooks() = default;
    FrameHooks(const FrameHooks &) = delete;
    ~FrameHooks();

    std::unordered_map<unsigned long long, ThreadState> threads;
    // Counts of ignore_thread blocks per thread.
    std::unordered_map<unsigned long, int> ignored;

    int visit_typed(visitproc visit, void *arg) {
        for (auto &[ident, t] : threads) Py_VISIT(t.entered.ptr());
        return 0;
    }
    void clear_typed() {
        std::unordered_map<unsigned long long, ThreadState> gone;
        gone.swap(threads);
    }

    // Set-up: services, registrations, subscriptions (self: this object).
    void setup(nb::handle self);
    void on_quick_config(nb::handle data);

    // The hooks' model; `caller` is the instrumented frame.
    nb::object on_escaped_exception(PyFrameObject *caller, nb::handle start_line, nb::handle end_line,
                                    nb::handle func_name, nb::handle exception, nb::handle tb);
    bool is_exception_accepted(nb::handle exception);
    void on_module_frame_start(PyFrameObject *caller, nb::handle filename, nb::handle start_line,
                               nb::handle end_line);
    void collect_mementos(nb::handle frame_locals, nb::handle frame);

    // Frame contexts. `enter` runs the entry steps of one call and returns
    // the context the with statement enters, or an invalid object for an
    // untracked frame.
    nb::object enter(PyObject *const *args, bool is_async);
    void leave(nb::handle frame, nb::handle py_frame, bool is_async);
    // The exit in two halves around the clean-up of the frame's mementos,
    // which an async frame awaits: `leave_start` runs the steps before it
    // and answers the mementos (an empty list when there are none, or when
    // those steps failed); `leave_finish` the steps after it, the tracing
    // switch only when every clean-up went through.
    nb::object leave_start(nb::handle frame, nb::handle py_frame, bool is_async);
    void leave_finish(nb::handle frame, nb::handle py_frame, bool cleaned);
    // What an async frame's entry awaits its mementos from: the integrations
    // (a list of its own) and the frame's full name, or an invalid object
    // when there are none.
    nb::object async_memento_sources(nb::handle frame, nb::object &full_name);

    // Statement guards.
    bool should_execute_no_reload(PyFrameObject *caller, nb::handle statement_key);
    nb::object get_root_assign_target(PyFrameObject *caller, nb::handle target);

    // Debugger events.
    void on_trace_line(nb::handle thread, nb::handle frame);
    void on_call_event(nb::handle thread, nb::handle frame);
    void on_return(nb::handle thread, nb::handle frame);
    void on_suspend(nb::handle thread);
    void on_resume(nb::handle thread);
    void hide_from_debugger();
    void ignore(nb::handle thread, bool on);

    // The restart of a held frame ends its hold (the frame reloader).
    void end_hold(nb::handle thread);

    ThreadState &thread_state(unsigned long long serial);
    bool entered_contains(unsigned long long serial, nb::handle name);
};

// Runs `body` with its C++ exceptions turned into Python ones, so that the
// guards take them (a C++ exception must never cross the interpreter).
template <class F>
void as_python(F &&body) {
    try {
        body();
    } catch (nb::python_error &) {
        throw;
    } catch (nb::builtin_exception &e) {
        PyErr_SetString(e.type() == nb::exception_type::type_error ? PyExc_TypeError : PyExc_RuntimeError, e.what());
        throw nb::python_error();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        throw nb::python_error();
    }
}

// The awaitable that asks the integrations for the frame's async mementos
// and stores them in `frame_locals` (the frame context's entry of an async
// frame awaits it).
nb::object collect_mementos_async(FrameHooks &hooks, nb::handle frame_locals, nb::handle frame);

// The live instance, or null.
FrameHooks *live_hooks();

// Marks `exception` as accepted by the user: every hold lets it pass.
void mark_accepted(nb::handle exception);
bool is_marked_accepted(PyObject *exception);

void bind_frame_hooks(nb::module_ &m);

} // namespace quillon::tarvine::instrumentation::frame_reloader

QUILLON_SERVICE_MEMBERS(quillon::tarvine::instrumentation::frame_reloader::FrameHooks) = {
    {"core", &instrumentation::frame_reloader::FrameHooks::core, Init::positional},
    {"debugger", &instrumentation::frame_reloader::FrameHooks::debugger, Init::positional},
    {"frames", &instrumentation::frame_reloader::FrameHooks::frames, Init::positional},
    {"exception_tracking", &instrumentation::frame_reloader::FrameHooks::exception_tracking},
    {"line_profiler", &instrumentation::frame_reloader::FrameHooks::line_profiler},
    {"ignored_thread_idents", &instrumentation::frame_reloader::FrameHooks::ignored_thread_idents},
    {"py_db", &instrumentation::frame_reloader::FrameHooks::py_db},
};
