// quillon.tarvine.reload_engine: the engine objects of live modules. The
// package holds the export lists of its modules, in this order, which is the
// order in which the kind registry finds the kinds. They are bound on the
// first read of a name the package lacks: loading a module files its engine
// Module, and that must not import every kind.
#include "module_names.hpp"
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, reload_engine) {
    namespace mod = quillon::modules;
    qn::lazy_star_imports(m, {mod::tarvine_reload_engine_reload_objects, mod::tarvine_reload_engine_member_objects,
                              mod::tarvine_reload_engine_class_objects, mod::tarvine_reload_engine_dataclass_support,
                              mod::tarvine_reload_engine_module_objects});
}
