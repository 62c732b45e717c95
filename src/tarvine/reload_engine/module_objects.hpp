// quillon.tarvine.reload_engine.module_objects: the registry of the engine
// objects of live modules. Nothing is registered in it yet.
#pragma once

#include "tarvine/services.hpp"

namespace quillon::tarvine::reload_engine::module_objects {

namespace nb = nanobind;

struct ModuleRegistry {
    nb::object core;
    nb::object modules = nb::dict();
};

} // namespace quillon::tarvine::reload_engine::module_objects

QUILLON_SERVICE_MEMBERS(quillon::tarvine::reload_engine::module_objects::ModuleRegistry) = {
    {"core", &reload_engine::module_objects::ModuleRegistry::core, Init::positional},
    {"modules", &reload_engine::module_objects::ModuleRegistry::modules},
};
