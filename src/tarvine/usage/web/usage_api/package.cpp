// quillon.tarvine.web_services.usage_api: everything of the usage service's
// API, named through the package.
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, usage_api) {
    nb::list all;
    for (const char *sub : {"quillon.tarvine.web_services.usage_api.api",
                            "quillon.tarvine.web_services.usage_api.consts",
                            "quillon.tarvine.web_services.usage_api.utils"}) {
        qn::star_import(m, sub);
        for (nb::handle name : qn::import(sub).attr("__all__")) all.append(name);
    }
    m.attr("__all__") = all;
}
