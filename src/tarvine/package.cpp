// quillon.tarvine itself: importing the package makes the command-line entry
// available at its top level. The Core's module, and the user configuration
// it loads, are imported only when a run creates the Core.
#include "qn/module.hpp"

QUILLON_MODULE_INIT(tarvine, root) {
    qn::star_import(m, "quillon.tarvine.cli");
    qn::mark_runtime(m);
}
