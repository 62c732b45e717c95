// quillon.tarvine.utils: importing the package imports its modules in order.
#include "qn/module.hpp"

QUILLON_MODULE_INIT(tarvine, utils) {
    for (const char *name : {"quillon.tarvine.utils.console", "quillon.tarvine.utils.common"})
        qn::import(name);
}
