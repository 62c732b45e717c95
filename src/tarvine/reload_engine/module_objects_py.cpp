#include "tarvine/reload_engine/module_objects.hpp"

#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, module_objects) {
    using namespace quillon::tarvine;
    services::bind_module<reload_engine::module_objects::ModuleRegistry>(m, "ModuleRegistry");
}
