// quillon.tarvine.utils: importing the package imports its modules in order
// (patch, typevars and dataclass_support load only when named).
#include "qn/module.hpp"

#include <string>

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, utils) {
    for (const char *name : {"ast_utils", "code", "platform_info", "debugger", "frame", "common", "tb",
                             "thread", "tracing", "profiler", "path", "console", "hashing"}) {
        std::string full = std::string("quillon.tarvine.utils.") + name;
        nb::setattr(m, name, qn::import(full.c_str()));
    }
}
