// quillon.tarvine.ide: the link to the IDE plugin; the client and the events
// are named through the package.
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, ide) {
    nb::list all;
    for (const char *sub : {"quillon.tarvine.ide.main_module", "quillon.tarvine.ide.events"}) {
        qn::star_import(m, sub);
        for (nb::handle name : qn::import(sub).attr("__all__")) all.append(name);
    }
    m.attr("__all__") = all;
}
