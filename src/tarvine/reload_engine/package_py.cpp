// quillon.tarvine.reload_engine: the engine objects of live modules.
#include "module_names.hpp"
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, reload_engine) {
    qn::star_import(m, quillon::modules::tarvine_class_objects);
    qn::star_import(m, quillon::modules::tarvine_module_objects);
}
