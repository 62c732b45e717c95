// quillon.tarvine.flags
#include "qn/module.hpp"

QUILLON_MODULE_INIT(tarvine, flags) {
    qn::mark_runtime(m);
    // dev_flag starts out false each time this module is initialised.
    m.attr("dev_flag") = false;
}
