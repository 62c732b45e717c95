// quillon.tarvine.fast_debug: breakpoint-driven tracing. While fast debug is
// in force (the fast-debug setting whole_project), the thread that starts
// the program runs untraced, and trace switches inserted into the modules
// and functions that hold breakpoints turn the debugger's tracing on from
// the first breakpoint line onward, off around each call made there.
//
// Each thread keeps its own tracer: the off switch saves the thread's trace
// function in the thread's own state, and the on switch puts that one back.
// The Core's thread, switched off at start-up, gets the debugger's tracer
// it had then.
#pragma once

#include "tarvine/services.hpp"

#include "qn/compat/frame_access.hpp"
#include "qn/record.hpp"

namespace quillon::tarvine::fast_debug {

namespace nb = nanobind;

// A breakpoint fast debug switches tracing on for: FastFunction (line, file,
// name) and FastFile (line, file), records of one kernel.
struct FastTargetKernel : qn::record::Kernel {
    nb::object line, file, name;
    QN_KERNEL_MEMBERS(qn::record::Kernel, line, file, name)
};

struct FastDebug {
    nb::object debugger, ide;
    // The trace function of the thread that built the Core, when it did.
    nb::object original_trace = nb::none();
    nb::object fast_functions = nb::list(), files = nb::list(), fast_paths = nb::set(), events = nb::list();
    nb::object sender = nb::none();
    unsigned long core_thread = 0;

    void post_init(nb::handle self);

    // True when the fast-debug setting whole_project is on.
    bool is_debugging() const;
    void warn_if_no_breakpoints() const;
    // The old name of the same check.
    void check_breakpoints() const { warn_if_no_breakpoints(); }
    void start_sender(nb::handle self);
    void send_events();

    void disable_trace();
    void enable_trace_for_frame(int depth);
    void enable_trace();
    void set_trace(nb::handle tracing);
    bool is_fast_file(nb::handle file) const;

    nb::object instrument_module(nb::handle target_module, nb::handle file);
    nb::object instrument_function(nb::handle function, nb::handle file);
    nb::object insert_trace_switch(nb::handle node, long from_line, bool switched_on);

    // The tracer the on switch gives the calling thread: its own, saved by
    // the off switch; the start-up tracer on the Core's thread; else the one
    // it runs under now (None: the debugger does not trace it).
    nb::object thread_tracer() const;

    // Runs `body` with the trace function a module body runs under: the
    // thread's debugger tracer when `original`, none otherwise; the one in
    // force before comes back after, also when the body raises. Nothing
    // changes while is_debugging, nor while no original trace was taken.
    template <class F>
    void with_original_trace(bool original, F &&body) {
        if (is_debugging() || original_trace.is_none()) return body();
        nb::object before = current_trace();
        nb::object wanted = original ? tracer_or_original() : nb::none();
        // Already in force: nothing is set, and the thread keeps the C
        // function its tracer is called through (a debugger's native one
        // costs less per event than the one sys.settrace would give it).
        if (wanted.is(before)) return body();
        Py_tracefunc before_func = qn::compat::thread_trace_function();
        set_trace(wanted);
        struct Restore {
            FastDebug *self;
            nb::object before;
            Py_tracefunc before_func;
            ~Restore() {
                PyObject *type, *value, *tb;
                PyErr_Fetch(&type, &value, &tb);
                try {
                    if (before_func && !before.is_none() && !qn::compat::thread_trace_function())
                        qn::compat::set_thread_trace(before_func, before);
                    else
                        self->set_trace(before);
                } catch (nb::python_error &e) {
                    e.discard_as_unraisable("restoring the trace function");
                }
                PyErr_Restore(type, value, tb);
            }
        } restore{this, before, before_func};
        body();
    }

    static nb::object current_trace();
    nb::object tracer_or_original() const;
};

// The FastFunction and FastFile classes, set by the face.
void set_target_classes(nb::handle function_class, nb::handle file_class);

} // namespace quillon::tarvine::fast_debug

QUILLON_SERVICE_MEMBERS(quillon::tarvine::fast_debug::FastDebug) = {
    {"debugger", &fast_debug::FastDebug::debugger, Init::positional},
    {"ide", &fast_debug::FastDebug::ide, Init::positional},
    {"original_trace", &fast_debug::FastDebug::original_trace},
    {"fast_functions", &fast_debug::FastDebug::fast_functions},
    {"files", &fast_debug::FastDebug::files},
    {"fast_paths", &fast_debug::FastDebug::fast_paths},
    {"events", &fast_debug::FastDebug::events},
    {"sender", &fast_debug::FastDebug::sender},
};
