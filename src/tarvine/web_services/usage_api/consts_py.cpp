// quillon.tarvine.web_services.usage_api.consts: vocabulary shared with the
// usage service.
#include "module_names.hpp"
#include "qn/module.hpp"
#include "qn/pyclass.hpp"
#include "qn/pyattr.hpp"
#include "seams.hpp"

namespace nb = nanobind;

namespace {

nb::object usage_consts_module() { return quillon::seams::own_module(quillon::modules::tarvine_web_services_usage_api_consts); }

nb::object make_log_level() {
    // The runtime's own logging instance: the user's `logging` is not
    // imported on the user's behalf.
    nb::object logging = quillon::seams::reexported(quillon::modules::tarvine_stdlib, "logging");
    return qn::make_enum(usage_consts_module(), "LogLevel",
                         {{"DEBUG", logging.attr("DEBUG")}, {"INFO", logging.attr("INFO")},
                          {"MSG", nb::int_(25)}, {"WARNING", logging.attr("WARNING")},
                          {"ERROR", logging.attr("ERROR")}, {"CRITICAL", logging.attr("CRITICAL")}},
                         nb::handle(), "IntEnum");
}

nb::object make_os_type() {
    return qn::make_enum(usage_consts_module(), "OsType",
                         {{"WINDOWS", nb::str("Windows")}, {"LINUX", nb::str("Linux")},
                          {"MACOS", nb::str("MacOs")}, {"BSD", nb::str("BSD")},
                          {"UNKNOWN", nb::str("Unknown")}},
                         nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
}

} // namespace

QUILLON_MODULE_INIT(tarvine, web_services_usage_api_consts) {
    qn::set_all(m, {"LogLevel", "OsType", "PRODUCT_NAME"});
    qn::mark_runtime(m);
    // The enums are made on first read: a run's start makes the usage
    // service's endpoint, which needs neither.
    qn::lazy_globals(m, {{"LogLevel", &make_log_level}, {"OsType", &make_os_type}});
    m.attr("PRODUCT_NAME") = "quillon";
}
