// quillon.tarvine.__version__: the runtime's version text, read by the help
// listing, the banner, the cache's version record, the IDE handshake and the
// usage reports.
#include "qn/module.hpp"

QUILLON_MODULE_INIT(tarvine, version) { m.attr("version") = "1.5.1"; }
