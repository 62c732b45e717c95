// quillon.tarvine.reload_engine.object_kinds: the registry of engine object
// kinds. No kinds exist yet.
#pragma once

#include "tarvine/services.hpp"

namespace quillon::tarvine::reload_engine::object_kinds {

namespace nb = nanobind;

struct ObjectKindRegistry {
    nb::object kinds = nb::list();
    nb::object kinds_by_parent = nb::dict();
};

} // namespace quillon::tarvine::reload_engine::object_kinds

QUILLON_SERVICE_MEMBERS(quillon::tarvine::reload_engine::object_kinds::ObjectKindRegistry) = {
    {"kinds", &reload_engine::object_kinds::ObjectKindRegistry::kinds},
    {"kinds_by_parent", &reload_engine::object_kinds::ObjectKindRegistry::kinds_by_parent},
};
