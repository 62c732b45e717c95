// quillon.tarvine.instrumentation: frame hooks and the frame reloader.
#include "qn/module.hpp"

QUILLON_MODULE_INIT(tarvine, instrumentation) {}
