// quillon.fast.integrations: loaders that cooperate with other tools' import hooks.
#include "qn/module.hpp"

QUILLON_MODULE_INIT(fast, integrations) { qn::mark_runtime(m); }
