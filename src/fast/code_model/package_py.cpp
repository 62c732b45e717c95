// quillon.fast.code_model: the source-module pipeline's package.
#include "qn/module.hpp"

QUILLON_MODULE_INIT(fast, code_model) {}
