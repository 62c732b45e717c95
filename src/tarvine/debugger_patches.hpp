// The pydevd patches of quillon.tarvine.debugger that keep the runtime out
// of the user's view: stacks without runtime frames, a silent pydevd log,
// the runtime's and the file watcher's threads left out of suspend-all,
// thread lists and thread notices, and steps that never stop on injected
// lines nor past the end of the program. The bridge's setup calls each
// installer; each installs once (the patch registry remembers it).
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::debugger {

namespace nb = nanobind;

// Stacks sent to the IDE (either protocol) leave out the runtime's frames,
// the import and launch machinery, and frames being restarted or dropped,
// and end at the program's outermost frame.
// The runtime's debug switch (get_config().debug), read at each call: with
// it on, the runtime's developer sees and steps through its own frames.
bool runtime_debug();

void patch_thread_stacks();
// pydevd writes none of its own error, warning or information lines.
void silence_pydev_log();

// Threads the IDE never sees nor suspends: every runtime thread, and the
// threads registered here (weakly, by object), with the threads whose
// target is a method of a registered object.
void hide_thread(nb::handle thread);
bool is_hidden_thread(nb::handle thread);
// While one is in force, the threads of `library` (a top-level package name)
// that start are hidden as they are announced: a library starts its
// threads inside its own calls, before the caller could register them.
struct HiddenThreadStarts {
    explicit HiddenThreadStarts(const char *library);
    ~HiddenThreadStarts();
    HiddenThreadStarts(const HiddenThreadStarts &) = delete;
    HiddenThreadStarts &operator=(const HiddenThreadStarts &) = delete;
};
// Leaves hidden threads out of pydevd's thread listing and its by-name
// copies (suspend-all and the IDE's thread list read those).
void patch_get_threads();
// pydevd announces no hidden thread to the IDE.
void patch_thread_created();
// Both of the above, once pydevd is loaded: the launch calls it before
// pydevd or the runtime start a thread.
void hide_runtime_threads();

// What the trace-dispatch wrapper reads of the bridge: the callback lists
// (`on_line`, `on_call`, `on_return`, `on_resume` of the hooks record), the
// set of suspended thread idents, and the per-thread pause of the step
// redirection (ident -> bool).
struct TraceState {
    nb::object hooks, suspended_threads, step_redirect_paused;
};
// Wraps pydevd's pure-Python frame tracer; with its compiled tracer in use
// the wrapper would never run: says so once and installs nothing. Answers
// whether the wrapper is in place.
bool patch_trace_dispatch(TraceState state);
// Whether pydevd traces with its pure-Python tracer.
bool pure_python_tracer();

// pydevd 3.x neither traces nor stops in the runtime's files and the
// import and launch machinery (its full-path test answers for them).
void patch_dont_trace(nb::handle py_db);

// The program's main module has finished: a step in progress on this
// thread becomes a run, so no stop lands in the runtime's code after it.
void end_program_steps();

// The debugger module's types of the patches (its init calls it).
void bind_patch_types(nb::module_ &m);

} // namespace quillon::tarvine::debugger
