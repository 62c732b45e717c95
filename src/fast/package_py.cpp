// quillon.fast itself: the package of the syntax-tree support, the
// instrumenting loader and the injector. Its modules are imported by name.
#include "qn/module.hpp"

QUILLON_MODULE_INIT(fast, root) { qn::mark_runtime(m); }
