// quillon.tarvine.reload_engine.dataclass_support: the engine kind of
// dataclasses. The class-level part of a dataclass (its fields and their
// defaults, class variables, the decorator's arguments) is reloaded as one:
// the class statement is run again, without its nested classes, and what
// the new class has (the members the dataclass machinery generates, the
// field defaults, properties, class and static methods) is copied onto the
// live class, which keeps its identity. Methods are left to their own kinds.
#pragma once

#include "tarvine/reload_engine/class_objects.hpp"

namespace quillon::tarvine::reload_engine::dataclass_support {

namespace nb = nanobind;

namespace members {
bool dataclass_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
long long dataclass_get_priority(nb::handle cls);
nb::object dataclass_on_update(nb::handle self, nb::handle change);
nb::object dataclass_on_add(nb::handle self, nb::handle change);
nb::object dataclass_create_child(nb::handle self, nb::handle symbol);
nb::object dataclass_to_public(nb::handle self);
void dataclass_update_post_init(nb::handle self);
void dataclass_update_execute(nb::handle self);
void dataclass_update_rollback(nb::handle self);
} // namespace members

// The attributes a DataClass.Update saves when made and copies first.
inline constexpr const char *kTrackedAttrs[] = {"__dataclass_fields__", "__annotations__", "__dataclass_params__",
                                                "__repr__", "__init__"};

// Keeps the module's state; called by the face.
void install(nb::handle module);

} // namespace quillon::tarvine::reload_engine::dataclass_support
