// quillon.tarvine.web_services.usage_api: everything of the usage service's
// API, named through the package.
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, usage_api) {
    qn::reexport(m, {"quillon.tarvine.web_services.usage_api.api",
                     "quillon.tarvine.web_services.usage_api.consts",
                     "quillon.tarvine.web_services.usage_api.utils"});
}
