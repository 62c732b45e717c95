// quillon.tarvine.web_services.usage_api.utils: the operating system of the
// build.
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, usage_api_utils) {
    qn::set_all(m, {"get_os_type"});
    qn::mark_runtime(m);
    nb::object os_type = qn::import("quillon.tarvine.web_services.usage_api.consts").attr("OsType");
#if defined(_WIN32)
    nb::object member = os_type.attr("WINDOWS");
#elif defined(__APPLE__)
    nb::object member = os_type.attr("MACOS");
#elif defined(__linux__)
    nb::object member = os_type.attr("LINUX");
#elif defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
    nb::object member = os_type.attr("BSD");
#else
    nb::object member = os_type.attr("UNKNOWN");
#endif
    // The platform macros above pick the member when the module is compiled, so nothing is
    // detected at run time. The lambda holds its own reference to that member, and every call
    // returns the same object.
    m.def("get_os_type", [member] { return member; });
}
