// quillon.tarvine.instrumentation: frame hooks and the frame reloader.
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, instrumentation) {}
