#include "tarvine/debugger_bridge.hpp"
#include "tarvine/debugger_patches.hpp"

#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, debugger) {
    using namespace quillon::tarvine;
    using debugger::DebuggerBridge;
    services::bind_module<DebuggerBridge>(m, "DebuggerBridge",
                                          [](nb::handle, DebuggerBridge &) { debugger::install_patches(); })
        .def_prop_ro("is_debugging", &DebuggerBridge::is_debugging)
        .def("has_breakpoint_in", &DebuggerBridge::has_breakpoint_in, nb::arg("file").none(),
             nb::arg("start_line").none(), nb::arg("end_line").none(), nb::arg("func_name").none())
        .def("clear_suspended_frames", &DebuggerBridge::clear_suspended_frames)
        .def("reinitialize", [](DebuggerBridge &) {});
    // For quillon.fast's run of the main module: called with no Python frame.
    m.attr("_end_program_steps") = nb::capsule(reinterpret_cast<void *>(&debugger::end_program_steps),
                                               "quillon.tarvine.debugger._end_program_steps");
}
