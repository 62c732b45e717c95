// quillon.tarvine.ide.events: the events the runtime sends to the IDE.
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, ide_events) { qn::reexport(m, {"quillon.tarvine.ide.events.common", "quillon.tarvine.ide.events.base"}); }
