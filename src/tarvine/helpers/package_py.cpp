// quillon.tarvine.helpers: re-exports the bounded waits of its `common` module.
#include "module_names.hpp"
#include "qn/module.hpp"

QUILLON_MODULE_INIT(tarvine, helpers) { qn::star_import(m, quillon::modules::tarvine_helpers_common); }
