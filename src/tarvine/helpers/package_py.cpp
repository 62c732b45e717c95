// quillon.tarvine.helpers: re-exports the bounded waits of its `common` module.
#include "qn/module.hpp"

QUILLON_MODULE_INIT(tarvine, helpers) { qn::star_import(m, "quillon.tarvine.helpers.common"); }
