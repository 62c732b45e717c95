// quillon.tarvine.utils.tracing: the Python face of the tracing suspension.
#include "tarvine/utils/tracing.hpp"

#include "qn/module.hpp"
#include "qn/ownership.hpp"

QUILLON_MODULE_INIT(tarvine, utils_tracing) {
    using namespace quillon::tarvine::utils::tracing;
    qn::mark_runtime(m);
    qn::import("sys");
    // pydevd is only taken when the debugger is in the process: importing it
    // otherwise prints its own warnings on every run.
    nb::class_<NoTracingHolder>(m, "_NoTracingHolder", nb::dynamic_attr())
        .def("__call__", [](NoTracingHolder &, nb::handle) {}, nb::arg("trace_function").none());
    nb::object fallback = nb::cast(NoTracingHolder{});
    // set_original_tracing reads this attribute off whichever holder is current and calls it, so
    // the fallback needs a callable there that accepts the function and ignores it. Setting it on
    // the instance works because the class allows dynamic attributes.
    nb::setattr(fallback, "_original_tracing",
                nb::cpp_function([](nb::handle) {}, nb::arg("trace_function").none()));
    // The very same fallback object has to reach init and the module attribute:
    // set_original_tracing compares the two by identity to decide whether to look for a pydevd
    // loaded later.
    init(m, qn::keep(m, fallback));
    nb::object holder = fallback;
    nb::dict modules = nb::borrow<nb::dict>(qn::import("sys").attr("modules"));
    if (modules.contains("pydevd") || modules.contains("pydevd_tracing")) {
        try {
            holder = qn::import("pydevd_tracing").attr("TracingFunctionHolder");
        } catch (nb::python_error &e) {
            // Only a failed import leaves the fallback in place; any other error ends this
            // module's own import.
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }
    m.attr("TracingFunctionHolder") = holder;
    nb::class_<Suspension>(m, "_TracingSuspension")
        .def("__enter__", [](Suspension &s) { s.enter(); })
        .def("__exit__", [](Suspension &s, nb::args) { return s.exit(); });
    m.def("set_original_tracing", [](nb::handle f) { set_original_tracing(f); },
          nb::arg("trace_function").none());
    m.def("tracing_suspended", &tracing_suspended);
}
