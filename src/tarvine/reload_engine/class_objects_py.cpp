// quillon.tarvine.reload_engine.class_objects: the engine kinds of classes and
// their members. For now the initialiser kind's registry name, which the
// instrumentation writes instances under.
#include "module_names.hpp"
#include "qn/module.hpp"
#include "qn/pyclass.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, reload_engine_class_objects) {
    qn::set_all(m, {"InitMethod"});
    qn::mark_runtime(m);
    qn::ClassBuilder init_method("InitMethod", nb::tuple(), quillon::modules::tarvine_reload_engine_class_objects);
    init_method.doc("The engine kind of a class's initialisers.");
    init_method.attr("instances_attr", nb::str("__vd_objs__"));
    init_method.build(m);
}
