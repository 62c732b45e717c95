// The one place where the pydevd builds differ. The bridge probes the pydevd
// loaded in the process (sys.modules["pydevd"], which may be debugpy's
// vendored copy) once per set-up, each item on its own (a build may mix the
// shapes), and from then on calls pydevd only through these members. An item
// found in no known shape switches its feature off with one warning. The
// shapes only the hiding patches use (the stack listing, pydev_log's
// functions, the thread listing's copies, the tracer in use) are found by
// those patches' own part of it (debugger_adapter_patches.hpp) and shown here.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace quillon::tarvine::debugger {

namespace nb = nanobind;

struct Adapter {
    // a: trace a frame and its callers
    enum class TraceFrame { off, frame, thread_ident_and_frame } trace_frame = TraceFrame::off;
    // b: forget skip decisions (the method's name on the debugger object)
    std::string clear_skips;
    // c: suspend the calling thread in a frame
    enum class WaitSuspend { off, send_suspend_message, plain } wait_suspend = WaitSuspend::off;
    // d: work handed to a held thread through its internal-command queue
    bool internal_queue = false;
    bool wait_loop_polls = false; // whether the wait loop calls process_internal_commands
    // The module whose `time` the polling wait loop sleeps through (its
    // globals), so that a hand-over can end the sleep; None when it has none.
    nb::object wait_loop_module = nb::none();
    // e: the frame-skip dict and how it keys a code object
    enum class SkipKey { off, tuple, code } skip_key = SkipKey::off;
    nb::object frame_skips; // the dict
    // f: building a LineBreakpoint
    enum class LineBreakpointForm { off, line_first, id_first } line_breakpoint = LineBreakpointForm::off;
    nb::object line_breakpoint_class;
    // h: the client's path of a frame's file
    enum class ClientPath { off, norm_file_to_client, map_file_to_client } client_path = ClientPath::off;
    nb::object file_utils; // pydevd_file_utils (rebound by path mappings: call through the module)
    // How the bridge adds and removes breakpoints: PyDevdAPI's calls, or
    // the command texts of the legacy protocol (read the mode at send time).
    enum class BreakpointForm { off, api, command } breakpoint_form = BreakpointForm::off;
    nb::object api;                 // a PyDevdAPI instance (api form)
    nb::object process_net_command; // the legacy dispatcher
    nb::object pydevd_utils; // the thread listing's module
    bool dap = false; // process_net_command_json exists
    nb::object pydevd, dont_trace_files, tracing, comm;

    // Probes the loaded pydevd; `py_db` is its debugger object.
    static Adapter probe(nb::handle pydevd, nb::handle py_db);
    // One entry per item (with the hiding patches' shapes), for the INFO
    // record of the set-up.
    nb::dict describe() const;

    // The calls, in this build's shape.
    void trace_frame_and_parents(nb::handle py_db, nb::handle thread, nb::handle frame) const;
    void clear_skip_caches(nb::handle py_db) const;
    void do_wait_suspend(nb::handle py_db, nb::handle thread, nb::handle frame) const;
    nb::object skip_key_of(nb::handle code) const;
    nb::object make_line_breakpoint(nb::handle line, nb::handle condition, nb::handle func_name,
                                    nb::handle expression, nb::handle suspend_policy, nb::handle hit_condition,
                                    nb::handle is_logpoint, long breakpoint_id) const;
    // The client's path of a file, or None when it is not a real file.
    nb::object client_path_of(nb::handle path) const;
    // The server-side form of a path, the form of the breakpoint table's keys.
    nb::object server_path_of(nb::handle path) const;

    template <typename Visit>
    void visit(Visit &&v) const {
        for (const nb::object *o : {&frame_skips, &line_breakpoint_class, &file_utils, &api, &process_net_command,
                                    &pydevd_utils, &pydevd, &dont_trace_files, &tracing, &comm, &wait_loop_module})
            v(*o);
    }
};

} // namespace quillon::tarvine::debugger
