// quillon.tarvine.web_services.usage_api.consts: vocabulary shared with the
// usage service.
#include "module_names.hpp"
#include "qn/module.hpp"
#include "qn/pyclass.hpp"
#include "qn/pyattr.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, usage_api_consts) {
    qn::set_all(m, {"LogLevel", "OsType", "PRODUCT_NAME"});
    qn::mark_runtime(m);
    // The runtime's own logging instance: the user's `logging` is not
    // imported on the user's behalf.
    nb::object logging = qn::import(quillon::modules::tarvine_stdlib).attr("logging");
    qn::make_enum(m, "LogLevel",
                  {{"DEBUG", logging.attr("DEBUG")}, {"INFO", logging.attr("INFO")},
                   {"MSG", nb::int_(25)}, {"WARNING", logging.attr("WARNING")},
                   {"ERROR", logging.attr("ERROR")}, {"CRITICAL", logging.attr("CRITICAL")}},
                  nb::handle(), "IntEnum");
    qn::make_enum(m, "OsType",
                  {{"WINDOWS", nb::str("Windows")}, {"LINUX", nb::str("Linux")},
                   {"MACOS", nb::str("MacOs")}, {"BSD", nb::str("BSD")},
                   {"UNKNOWN", nb::str("Unknown")}},
                  nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    m.attr("PRODUCT_NAME") = "quillon";
}
