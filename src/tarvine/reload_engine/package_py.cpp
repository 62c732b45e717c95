// quillon.tarvine.reload_engine: the engine objects of live modules.
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, reload_engine) {
    qn::star_import(m, "quillon.tarvine.reload_engine.class_objects");
    qn::star_import(m, "quillon.tarvine.reload_engine.module_objects");
}
