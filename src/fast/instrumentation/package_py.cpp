// quillon.fast.instrumentation: the code instrumentation's package.
#include "qn/module.hpp"

QUILLON_MODULE_INIT(fast, instrumentation) {}
