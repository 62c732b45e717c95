// quillon.tarvine.reload_engine.module_objects: the registry of the engine
// objects of live modules. Nothing is registered in it yet.
#include "tarvine/core/links.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

namespace quillon::reload_engine::module_objects {
struct ModuleRegistry {
    nb::object core;
    nb::object modules = nb::dict();
};
} // namespace quillon::reload_engine::module_objects

using namespace quillon::reload_engine::module_objects;

QUILLON_MODULE_INIT(tarvine, module_objects) {
    qn::set_all(m, {"ModuleRegistry"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::core::links::module_logger(m);
    nb::class_<ModuleRegistry>(m, "ModuleRegistry", nb::dynamic_attr())
        .def("__init__", [](ModuleRegistry *self, nb::object core) { new (self) ModuleRegistry{std::move(core)}; },
             nb::arg("core").none())
        .def_rw("core", &ModuleRegistry::core)
        .def_rw("modules", &ModuleRegistry::modules);
}
