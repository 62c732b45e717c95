// quillon.tarvine.reload_engine.module_objects: the registry of the engine
// objects of live modules. Until the engine's module objects exist it keeps,
// per module, its code, a weak reference to the module and its symbol.
#pragma once

#include "tarvine/services.hpp"

namespace quillon::tarvine::reload_engine::module_objects {

namespace nb = nanobind;

struct ModuleRegistry {
    nb::object core;
    nb::object modules = nb::dict();   // absolute file path -> (code, module weakref, symbol)
    nb::object names = nb::dict();     // module name -> the same entry
    nb::object main_module = nb::none();

    // Records a module about to be executed, before its body runs.
    void push(nb::handle code, nb::handle module, nb::handle symbol);
};

} // namespace quillon::tarvine::reload_engine::module_objects

QUILLON_SERVICE_MEMBERS(quillon::tarvine::reload_engine::module_objects::ModuleRegistry) = {
    {"core", &reload_engine::module_objects::ModuleRegistry::core, Init::positional},
    {"modules", &reload_engine::module_objects::ModuleRegistry::modules},
    {"names", &reload_engine::module_objects::ModuleRegistry::names},
    {"main_module", &reload_engine::module_objects::ModuleRegistry::main_module},
};
