// quillon.tarvine.ide.events: the events the runtime sends to the IDE.
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, ide_events) {
    nb::list all;
    for (const char *sub : {"quillon.tarvine.ide.events.common", "quillon.tarvine.ide.events.base"}) {
        qn::star_import(m, sub);
        for (nb::handle name : qn::import(sub).attr("__all__")) all.append(name);
    }
    m.attr("__all__") = all;
}
