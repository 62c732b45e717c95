// quillon.tarvine.fast_debug: breakpoint-driven tracing. Its trace switches
// are registered in the injected namespace; with no debugger attached fast
// debug stays inactive.
#pragma once

#include "tarvine/services.hpp"

namespace quillon::tarvine::fast_debug {

namespace nb = nanobind;

struct FastDebug {
    nb::object debugger, ide;
    // The debugger's own trace function, once fast debug has taken it off
    // the threads; None while it has not (then the trace stays as it is).
    nb::object original_trace = nb::none();
    bool active = false;

    // Only warns while fast debug is active, which it never is yet.
    void check_breakpoints() const {}

    // True when the fast-debug setting whole_project is on.
    bool is_debugging() const;

    // Runs `body` with the trace function a module body runs under: the
    // debugger's original one when `original`, none otherwise; the one in
    // force before comes back after. Nothing changes while is_debugging,
    // nor while no original trace was taken.
    template <class F>
    void with_original_trace(bool original, F &&body) {
        if (is_debugging() || original_trace.is_none()) return body();
        nb::object sys = nb::module_::import_("sys");
        nb::object before = sys.attr("gettrace")();
        sys.attr("settrace")(original ? original_trace : nb::none());
        struct Restore {
            nb::object sys, before;
            ~Restore() {
                PyObject *type, *value, *tb;
                PyErr_Fetch(&type, &value, &tb);
                PyObject *r = PyObject_CallMethod(sys.ptr(), "settrace", "O", before.ptr()); // new reference
                if (r) Py_DECREF(r);
                else PyErr_WriteUnraisable(sys.ptr());
                PyErr_Restore(type, value, tb);
            }
        } restore{sys, before};
        body();
    }
};

} // namespace quillon::tarvine::fast_debug

QUILLON_SERVICE_MEMBERS(quillon::tarvine::fast_debug::FastDebug) = {
    {"debugger", &fast_debug::FastDebug::debugger, Init::positional},
    {"ide", &fast_debug::FastDebug::ide, Init::positional},
    {"original_trace", &fast_debug::FastDebug::original_trace},
};
