#include "tarvine/test_harness.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"

namespace nb = nanobind;
#include "qn/pyclass.hpp"

#include <string_view>

QUILLON_MODULE_INIT(tarvine, test_harness) {
    using namespace quillon::tarvine;
    using namespace quillon::tarvine::test_harness;
    qn::set_all(m, {"TestType", "test_harness"});
    qn::mark_runtime(m);
    nb::handle module = m;
    qn::make_enum(m, "TestType",
                  {{"UNIT", nb::str("unit")}, {"INTEGRATION", nb::str("integr")},
                   {"E2E", nb::str("e2e")}, {"CLUSTER", nb::str("cluster")}},
                  nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    // As on 3.10: f"{TestType.E2E}" is "e2e".
    qn::format_as_value(m.attr("TestType"));
    m.attr("test_server") = nb::none();
    // `fixed_time` is made on first read, then kept as a plain module global:
    // only test runs use it, and datetime is not worth importing at start-up.
    m.attr("__getattr__") = nb::cpp_function(
        [module](nb::str name) -> nb::object {
            if (std::string_view(name.c_str()) != "fixed_time") {
                PyErr_Format(PyExc_AttributeError, "module 'quillon.tarvine.test_harness' has no attribute '%U'",
                             name.ptr());
                throw nb::python_error();
            }
            nb::object value = qn::import("datetime").attr("datetime")(2025, 1, 1, 12, 0, 0);
            nb::setattr(module, "fixed_time", value);
            return value;
        },
        nb::name("__getattr__"));

    services::bind<IdRegistry>(m, "IdRegistry")
        .def("next_id", &IdRegistry::next_id)
        .def("lookup", &IdRegistry::lookup, nb::arg("raw_id").none());

    services::bind<TestHarness>(m, "TestHarness", [](nb::handle, TestHarness &h) { h.init(); })
        .def("launch", &TestHarness::launch)
        .def("on_module_imported", &TestHarness::on_module_imported)
        .def("on_startup_error", &TestHarness::on_startup_error)
        .def("on_reload", &TestHarness::on_reload, nb::arg("actions").none())
        .def("record_file", &TestHarness::record_file, nb::arg("record_key").none(), nb::arg("path").none())
        .def("record_message", &TestHarness::record_message, nb::arg("event").none())
        .def("delay_exit", &TestHarness::delay_exit)
        .def("raise_error", [](TestHarness &, nb::handle text) { raise_error(text); }, nb::arg("text").none())
        .def("count_event", &TestHarness::count_event);

    m.attr("test_harness") = choose_harness();
}
