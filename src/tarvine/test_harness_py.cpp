/*
 * Exposes the test harness to Python and chooses the one the process will use. The classes are
 * bound first, since choose_harness needs TestHarness registered to make an instance, and its pick
 * is stored as test_harness while the module is imported. A test_type set after that does not
 * change the harness.
 */
#include "tarvine/test_harness.hpp"

#include "module_names.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"

namespace nb = nanobind;
#include "qn/pyclass.hpp"
#include "seams.hpp"

#include <string_view>

namespace {

nb::object make_test_type() {
    nb::object module = quillon::seams::own_module(quillon::modules::tarvine_test_harness);
    // Members are also str, so a member equals its plain text, which is how launch tests for
    // cluster.
    nb::object type = qn::make_enum(module, "TestType",
                                    {{"UNIT", nb::str("unit")}, {"INTEGRATION", nb::str("integr")},
                                     {"E2E", nb::str("e2e")}, {"CLUSTER", nb::str("cluster")}},
                                    nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    // As on 3.10: f"{TestType.E2E}" is "e2e".
    qn::format_as_value(type);
    return type;
}

// Has no timezone, so ordering it against an aware datetime raises TypeError.
nb::object make_fixed_time() { return qn::import("datetime").attr("datetime")(2025, 1, 1, 12, 0, 0); }

} // namespace

QUILLON_MODULE_INIT(tarvine, test_harness) {
    using namespace quillon::tarvine;
    using namespace quillon::tarvine::test_harness;
    qn::set_all(m, {"TestType", "test_harness"});
    qn::mark_runtime(m);
    // `TestType` and `fixed_time` are made on first read, then kept as plain
    // module globals: only test runs use them (a run outside test mode never
    // reads the enum), and datetime is not worth importing at start-up.
    qn::lazy_globals(m, {{"TestType", &make_test_type}, {"fixed_time", &make_fixed_time}});
    // Stays None unless TestHarness::launch makes a server and puts it here.
    m.attr("test_server") = nb::none();

    services::bind<IdRegistry>(m, "IdRegistry")
        .def("next_id", &IdRegistry::next_id)
        .def("lookup", &IdRegistry::lookup, nb::arg("raw_id").none());

    // The hook runs init on the instance because recorded_files and the two id registries have no
    // default of their own.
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
