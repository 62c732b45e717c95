// quillon.tarvine.reload_engine.object_kinds: the kind registry, a service the
// Core builds at start-up (complete once made).
#include "tarvine/reload_engine/object_kinds.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, reload_engine_object_kinds) {
    using namespace quillon::tarvine;
    using reload_engine::object_kinds::ObjectKindRegistry;
    qn::set_all(m, {"ObjectKindRegistry"});
    qn::mark_runtime(m);
    // kinds_by_parent starts out empty and gets its defaultdict in rebuild_index(). The refresh()
    // in this callback supplies that first scan and index, so Python code need not call it before
    // reading the registry.
    services::bind<ObjectKindRegistry>(m, "ObjectKindRegistry", [](nb::handle, ObjectKindRegistry &r) { r.refresh(); })
        .def("refresh", &ObjectKindRegistry::refresh)
        .def("scan_module", &ObjectKindRegistry::scan_module, nb::arg("target_module"))
        .def("add_kinds", &ObjectKindRegistry::add_kinds, nb::arg("new_kinds"))
        .def("rebuild_index", &ObjectKindRegistry::rebuild_index);
}
