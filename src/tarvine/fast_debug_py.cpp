#include "tarvine/fast_debug.hpp"

#include "tarvine/builtin_hooks.hpp"
#include "tarvine/log_manager.hpp"

#include "seams.hpp"

#include "qn/ownership.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/values.hpp"

namespace nb = nanobind;

bool quillon::tarvine::fast_debug::FastDebug::is_debugging() const {
    return qn::truthy(quillon::seams::env().attr(qn::name<"fast_debug">()).attr(qn::name<"whole_project">()));
}

QUILLON_MODULE_INIT(tarvine, fast_debug) {
    using namespace quillon::tarvine;
    using fast_debug::FastDebug;
    namespace hooks = builtin_hooks;
    services::bind_module<FastDebug>(m, "FastDebug", [](nb::handle self, FastDebug &) {
        hooks::define(hooks::kEnableTraceForFrame, qn::method_of(self, "enable_trace_for_frame"));
        hooks::define(hooks::kDisableTrace, qn::method_of(self, "disable_trace"));
    })
        .def_ro("active", &FastDebug::active)
        .def_prop_ro("is_debugging", &FastDebug::is_debugging)
        // No breakpoint regions are known yet.
        .def("is_fast_file", [](FastDebug &, nb::handle) { return false; }, nb::arg("path").none())
        .def("enable_trace_for_frame", [](FastDebug &, nb::args) {})
        .def("disable_trace", [](FastDebug &, nb::args) {})
        .def("check_breakpoints", &FastDebug::check_breakpoints)
        .def("warn_if_no_breakpoints", [](FastDebug &) {});
}
