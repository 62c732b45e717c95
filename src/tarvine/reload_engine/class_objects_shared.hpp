// What the sources of the class kinds share beyond the module's header:
// small readers of symbols and of the engine's objects.
#pragma once

#include "tarvine/log_manager.hpp"
#include "tarvine/reload_engine/class_objects.hpp"

namespace quillon::tarvine::reload_engine::class_objects::detail {

const log_manager::ModuleLogger &logger();

void dict_set(nb::handle d, nb::handle key, nb::handle value);
void dict_del(nb::handle d, nb::handle key);

nb::object public_kind(const char *name);
nb::object node_info_of(nb::handle symbol);
nb::object node_of(nb::handle symbol);
nb::object name_of(nb::handle symbol);

nb::object live_of(nb::handle obj);
// The live class of a method object (its parent's live object).
nb::object owner_class(nb::handle obj);
bool is_class_object(nb::handle obj);
nb::object module_path(nb::handle module);
nb::object module_path_of(nb::handle obj);

nb::object make_result(nb::handle code, nb::handle variables, nb::handle before);

} // namespace quillon::tarvine::reload_engine::class_objects::detail
