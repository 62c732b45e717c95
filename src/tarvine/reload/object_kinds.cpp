// quillon.tarvine.reload_engine.object_kinds: the registry of engine object
// kinds. No kinds exist yet.
#include "qn/module.hpp"

namespace nb = nanobind;

namespace quillon::reload_engine::object_kinds {
// Each registry gets its own fresh list and dict from these initialisers, so two instances share
// nothing. Both are held as plain nb::object, which lets Python code replace either one with an
// object of another type.
struct ObjectKindRegistry {
    nb::object kinds = nb::list();
    nb::object kinds_by_parent = nb::dict();
};
} // namespace quillon::reload_engine::object_kinds

using namespace quillon::reload_engine::object_kinds;

QUILLON_MODULE_INIT(tarvine, object_kinds) {
    qn::set_all(m, {"ObjectKindRegistry"});
    qn::mark_runtime(m);
    nb::class_<ObjectKindRegistry>(m, "ObjectKindRegistry", nb::dynamic_attr())
        .def(nb::init<>())
        .def_rw("kinds", &ObjectKindRegistry::kinds)
        .def_rw("kinds_by_parent", &ObjectKindRegistry::kinds_by_parent);
}
