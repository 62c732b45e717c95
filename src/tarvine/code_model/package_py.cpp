// quillon.tarvine.code_model: the symbol model of source files, comment
// options and change detection.
#include "qn/module.hpp"

QUILLON_MODULE_INIT(tarvine, code_model) { qn::mark_runtime(m); }
