// quillon.tarvine.web_services: the web clients of the runtime.
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, web_services) {}
