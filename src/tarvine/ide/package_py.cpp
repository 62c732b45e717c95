// quillon.tarvine.ide: the link to the IDE plugin; the client and the events
// are named through the package.
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, ide) { qn::reexport(m, {"quillon.tarvine.ide.main_module", "quillon.tarvine.ide.events"}); }
