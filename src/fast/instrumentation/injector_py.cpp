// Face of quillon.fast.instrumentation.injector.
#include "fast/instrumentation/injector.hpp"
#include "fast/instrumentation/injector_passes.hpp"
#include "module_names.hpp"

#include "qn/module.hpp"
#include "seams.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
using quillon::fast::instrumentation::injector::Injector;

// Builds the Python module around Injector: a logger, the class with its instance methods, and the
// tree passes as static methods that need no instance. The binding of the transformer classes
// comes last, so importing this module is also what fills the table of passes.
QUILLON_MODULE_INIT(fast, instrumentation_injector) {
    qn::set_all(m, {"Injector"});
    qn::mark_runtime(m);
    // PyModule_AddObjectRef takes a reference of its own, so the temporary may drop its one at the
    // end of the statement. A negative result means a Python error is already set, which
    // python_error carries on.
    if (PyModule_AddObjectRef(m.ptr(), "logger", nb::object(quillon::seams::create_logger(quillon::modules::fast_instrumentation_injector)).ptr()) < 0)
        throw nb::python_error();
    // None is accepted as the module, both here and by the binding's signature.
    nb::class_<Injector>(m, "Injector")
        .def(nb::init<nb::object>(), nb::arg("module").none())
        .def_rw("module", &Injector::module)
        .def_rw("indent", &Injector::indent)
        .def_rw("pass_marker", &Injector::pass_marker)
        .def("get_code", &Injector::get_code, nb::arg("tree"))
        .def("inject", &Injector::inject, nb::arg("tree"))
        .def("run_pre_passes", &Injector::run_pre_passes, nb::arg("tree"))
        .def("inject_function", &Injector::inject_function, nb::arg("function_node"))
        .def("inject_module", &Injector::inject_module, nb::arg("target_module"))
        .def("wrap_body", &Injector::wrap_body, nb::arg("body"), nb::arg("name"), nb::arg("first_line"),
             nb::arg("last_line"), nb::arg("is_function") = false, nb::arg("is_coroutine") = false)
        .def("path_literal", &Injector::path_literal)
        .def_static("apply_frame_scope_pass", &quillon::fast::instrumentation::injector::apply_frame_scope_pass, nb::arg("tree"))
        .def_static("settle_lines", &quillon::fast::instrumentation::injector::settle_definition_lines, nb::arg("code"))
        .def_static("apply_for_loop_pass", &quillon::fast::instrumentation::injector::apply_for_loop_pass, nb::arg("tree"));
    // These classes land in the same module, though the list given to set_all names just Injector.
    quillon::fast::instrumentation::injector::bind_injector_passes(m);
}
