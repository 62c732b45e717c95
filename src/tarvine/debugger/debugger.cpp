// quillon.tarvine.debugger: the runtime's way to the IDE debugger. No
// debugger is attached to the process yet, so the bridge reports none.
#include "tarvine/core/links.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

namespace quillon::debugger::debugger {
struct DebuggerBridge {
    nb::object core;
    // Each bridge gets its own new list: __init__ brace-initialises `core` alone, which leaves
    // this default in force.
    nb::object suspended_frames = nb::list();
};
} // namespace quillon::debugger::debugger

using namespace quillon::debugger::debugger;

QUILLON_MODULE_INIT(tarvine, debugger) {
    qn::set_all(m, {"DebuggerBridge"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::core::links::module_logger(m);
    // With no debugger, both debugging queries answer False and reinitialize does nothing, but the
    // frame list is real. clear_suspended_frames empties it in place, so anyone holding the same
    // list sees it emptied too. The attribute is writable, so a replacement must offer a `clear`
    // method.
    nb::class_<DebuggerBridge>(m, "DebuggerBridge", nb::dynamic_attr())
        .def("__init__", [](DebuggerBridge *self, nb::object core) { new (self) DebuggerBridge{std::move(core)}; },
             nb::arg("core").none())
        .def_rw("core", &DebuggerBridge::core)
        .def_rw("suspended_frames", &DebuggerBridge::suspended_frames)
        .def_prop_ro("is_debugging", [](DebuggerBridge &) { return false; })
        .def("has_breakpoint_in", [](DebuggerBridge &, nb::handle, nb::handle, nb::handle, nb::handle) {
            return false;
        }, nb::arg("file").none(), nb::arg("start_line").none(), nb::arg("end_line").none(), nb::arg("func_name").none())
        .def("clear_suspended_frames", [](DebuggerBridge &b) { b.suspended_frames.attr("clear")(); })
        .def("reinitialize", [](DebuggerBridge &) {});
}
