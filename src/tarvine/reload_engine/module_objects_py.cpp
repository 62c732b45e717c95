#include "tarvine/reload_engine/module_objects.hpp"

#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, module_objects) {
    using namespace quillon::tarvine;
    qn::set_all(m, {"ModuleRegistry"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::tarvine::log_manager::create("quillon.tarvine.reload_engine.module_objects");
    services::bind<reload_engine::module_objects::ModuleRegistry>(m, "ModuleRegistry");
}
