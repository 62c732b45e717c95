// quillon.tarvine.code_model: the source symbol model and the comment options.
#include "qn/module.hpp"

QUILLON_MODULE_INIT(tarvine, code_model) { qn::mark_runtime(m); }
