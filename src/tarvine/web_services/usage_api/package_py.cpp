// quillon.tarvine.web_services.usage_api: everything of the usage service's
// API, named through the package.
#include "module_names.hpp"
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, usage_api) {
    qn::reexport(m, {quillon::modules::tarvine_usage_api_api,
                     quillon::modules::tarvine_usage_api_consts,
                     quillon::modules::tarvine_usage_api_utils});
}
