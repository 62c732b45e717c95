// quillon.tarvine.fast_debug: the fast-debug targets (FastTarget,
// FastFunction, FastFile) and the FastDebug service.
#include "tarvine/fast_debug.hpp"

#include "tarvine/builtin_hooks.hpp"
#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "qn/record.hpp"
#include "qn/values.hpp"

namespace nb = nanobind;
namespace rec = qn::record;

namespace {

// `with fast_debug.with_original_trace(flag):` over the C++ guard's steps.
struct OriginalTrace {
    // The guard owns a reference to the Python FastDebug object, so the service that __exit__
    // calls is still alive when the block ends.
    nb::object fast_debug;
    // Filled from the argument Python callers name is_debugging. It only picks which tracer the
    // block runs under; FastDebug::is_debugging is asked separately on entry.
    bool flag;
    nb::object before;
    // True from an __enter__ that got past its early return until the matching __exit__. The exit
    // goes by this and does not ask is_debugging again, so a setting changed inside the block
    // cannot skip the restore.
    bool active = false;
};

} // namespace

QUILLON_MODULE_INIT(tarvine, fast_debug) {
    using namespace quillon::tarvine;
    using fast_debug::FastDebug;
    namespace hooks = builtin_hooks;

    // Only FastTarget names a kernel. The slots of the two derived rows point into that same
    // struct, so a FastFile shares the layout, including a name member it declares no field for.
    std::vector<rec::ClassDef> rows = {
        {.name = "FastTarget",
         .fields = {{.name = "line", .type = rec::int_type, .slot = rec::slot<&fast_debug::FastTargetKernel::line>()}},
         .kernel = rec::kernel_def<fast_debug::FastTargetKernel>("FastTargetKernel")},
        {.name = "FastFunction",
         .bases = {"FastTarget"},
         .fields = {rec::given<&fast_debug::FastTargetKernel::file>("file"),
                    {.name = "name", .type = rec::str_type, .slot = rec::slot<&fast_debug::FastTargetKernel::name>()}}},
        {.name = "FastFile", .bases = {"FastTarget"}, .fields = {rec::given<&fast_debug::FastTargetKernel::file>("file")}},
    };
    auto made = rec::build(m, rows);
    qn::keep(m, made["FastFunction"]);
    qn::keep(m, made["FastFile"]);
    fast_debug::set_target_classes(made["FastFunction"], made["FastFile"]);

    // No constructor is bound, so Python code gets its guards from with_original_trace below.
    nb::class_<OriginalTrace>(m, "_OriginalTrace")
        .def("__enter__",
             [](OriginalTrace &g) {
                 FastDebug &fd = nb::cast<FastDebug &>(g.fast_debug);
                 // Leaving here keeps active false, which makes __exit__ a no-op as well.
                 if (fd.is_debugging() || fd.original_trace.is_none()) return;
                 // Read before set_trace replaces it. With flag False under a tracer T, before
                 // becomes T, the block runs with None, and __exit__ sets T again.
                 g.before = FastDebug::current_trace();
                 g.active = true;
                 fd.set_trace(g.flag ? fd.tracer_or_original() : nb::none());
             })
        .def("__exit__", [](OriginalTrace &g, nb::args) {
            if (g.active) {
                // Cleared before the restore, so a second __exit__ cannot put an outdated tracer
                // back, even if set_trace raises.
                g.active = false;
                nb::cast<FastDebug &>(g.fast_debug).set_trace(g.before);
            }
            // A false result lets an exception from the block carry on to the caller.
            return false;
        });

    services::bind_module<FastDebug>(m, "FastDebug", [](nb::handle self, FastDebug &fd) {
        // Both hooks are bound to this instance and defined ahead of post_init, so they are in
        // place for whatever it starts.
        hooks::define(hooks::kEnableTraceForFrame, qn::method_of(self, "enable_trace_for_frame"));
        hooks::define(hooks::kDisableTrace, qn::method_of(self, "disable_trace"));
        fd.post_init(self);
    })
        .def_prop_ro("is_debugging", &FastDebug::is_debugging)
        .def("is_fast_file", &FastDebug::is_fast_file, nb::arg("file").none())
        .def("enable_trace_for_frame", &FastDebug::enable_trace_for_frame, nb::arg("depth") = 0)
        .def("disable_trace", &FastDebug::disable_trace)
        .def("enable_trace", &FastDebug::enable_trace)
        .def("set_trace", &FastDebug::set_trace, nb::arg("tracing").none())
        .def("with_original_trace",
             [](nb::handle self, bool flag) { return OriginalTrace{nb::borrow(self), flag}; },
             nb::arg("is_debugging"))
        .def("instrument_module", &FastDebug::instrument_module, nb::arg("target_module"), nb::arg("file"))
        .def("instrument_function", &FastDebug::instrument_function, nb::arg("function"), nb::arg("file"))
        .def("insert_trace_switch", &FastDebug::insert_trace_switch, nb::arg("node"), nb::arg("from_line"),
             nb::arg("switched_on") = false)
        .def("start_sender", [](nb::handle self) { nb::inst_ptr<FastDebug>(self)->start_sender(self); })
        .def("_send_events", &FastDebug::send_events)
        .def("check_breakpoints", &FastDebug::check_breakpoints)
        .def("warn_if_no_breakpoints", &FastDebug::warn_if_no_breakpoints);
}
