// quillon.tarvine.fast_debug: breakpoint-driven tracing. Its trace switches
// are registered in the injected namespace; with no debugger attached fast
// debug stays inactive.
#include "tarvine/core/builtin_hooks.hpp"
#include "tarvine/core/links.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;
namespace hooks = quillon::core::builtin_hooks;

namespace quillon::debugger::fast_debug {
struct FastDebug {
    nb::object debugger, ide;
    bool active = false;
};
} // namespace quillon::debugger::fast_debug

using namespace quillon::debugger::fast_debug;

QUILLON_MODULE_INIT(tarvine, fast_debug) {
    qn::set_all(m, {"FastDebug"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::core::links::module_logger(m);
    nb::class_<FastDebug>(m, "FastDebug", nb::dynamic_attr())
        .def("__init__", [](nb::pointer_and_handle<FastDebug> self, nb::object debugger, nb::object ide) {
            new (self.p) FastDebug{std::move(debugger), std::move(ide)};
            hooks::define(hooks::kEnableTraceForFrame, self.h.attr("enable_trace_for_frame"));
            hooks::define(hooks::kDisableTrace, self.h.attr("disable_trace"));
        }, nb::arg("debugger").none(), nb::arg("ide").none())
        .def_rw("debugger", &FastDebug::debugger)
        .def_rw("ide", &FastDebug::ide)
        .def_ro("active", &FastDebug::active)
        .def_prop_ro("is_debugging", [](FastDebug &) {
            return qn::truthy(quillon::core::links::env().attr("fast_debug").attr("whole_project"));
        })
        // No breakpoint regions are known yet.
        .def("is_fast_file", [](FastDebug &, nb::handle) { return false; }, nb::arg("path").none())
        .def("enable_trace_for_frame", [](FastDebug &, nb::args) {})
        .def("disable_trace", [](FastDebug &, nb::args) {})
        // Only warns while fast debug is active, which it never is yet.
        .def("check_breakpoints", [](FastDebug &) {})
        .def("warn_if_no_breakpoints", [](FastDebug &) {});
}
