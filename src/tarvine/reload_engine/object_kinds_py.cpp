#include "tarvine/reload_engine/object_kinds.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, object_kinds) {
    using namespace quillon::tarvine;
    qn::set_all(m, {"ObjectKindRegistry"});
    qn::mark_runtime(m);
    services::bind<reload_engine::object_kinds::ObjectKindRegistry>(m, "ObjectKindRegistry");
}
