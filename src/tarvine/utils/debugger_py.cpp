// quillon.tarvine.utils.debugger: the Python face of the debugger state test.
#include "tarvine/utils/debugger.hpp"

#include "qn/module.hpp"

QUILLON_MODULE_INIT(tarvine, utils_debugger) {
    using namespace quillon::tarvine::utils::debugger;
    qn::mark_runtime(m);
    m.def("is_suspended", &is_suspended,
          nb::arg("thread").none());
}
