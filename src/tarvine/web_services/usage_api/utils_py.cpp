/*
 * Exposes get_os_type(), which takes the member name chosen by the platform macros at compile time
 * and looks it up on OsType at each call.
 */
#include "tarvine/web_services/usage_api/utils.hpp"

#include "module_names.hpp"
#include "qn/module.hpp"
#include "seams.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, web_services_usage_api_utils) {
    using namespace quillon::tarvine::web_services::usage_api::utils;
    qn::set_all(m, {"get_os_type"});
    qn::mark_runtime(m);
    m.def("get_os_type", [] {
        return nb::object(quillon::seams::reexported(quillon::modules::tarvine_web_services_usage_api_consts, "OsType").attr(kOsMember));
    });
}
