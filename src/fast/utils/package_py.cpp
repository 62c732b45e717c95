// quillon.fast.utils: the fast package's syntax-tree helpers.
#include "qn/module.hpp"

QUILLON_MODULE_INIT(fast, utils) { qn::mark_runtime(m); }
