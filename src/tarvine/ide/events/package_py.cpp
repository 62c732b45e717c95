// quillon.tarvine.ide.events: the events the runtime sends to the IDE.
#include "module_names.hpp"
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, ide_events) {
    qn::reexport(m, {quillon::modules::tarvine_ide_events_common, quillon::modules::tarvine_ide_events_base});
}
