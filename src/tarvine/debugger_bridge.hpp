// quillon.tarvine.debugger: the runtime's way to the IDE debugger. No
// debugger is attached to the process yet, so the bridge reports none.
// (The header is not debugger.hpp: utils has one of that name.)
#pragma once

#include "tarvine/services.hpp"

namespace quillon::tarvine::debugger {

namespace nb = nanobind;

struct DebuggerBridge {
    nb::object core;
    nb::object suspended_frames = nb::list();

    bool is_debugging() const { return false; }
    bool has_breakpoint_in(nb::handle, nb::handle, nb::handle, nb::handle) const { return false; }
    void clear_suspended_frames() {
        if (PyList_SetSlice(suspended_frames.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw nb::python_error();
    }
};

} // namespace quillon::tarvine::debugger

QUILLON_SERVICE_MEMBERS(quillon::tarvine::debugger::DebuggerBridge) = {
    {"core", &debugger::DebuggerBridge::core, Init::positional},
    {"suspended_frames", &debugger::DebuggerBridge::suspended_frames},
};
