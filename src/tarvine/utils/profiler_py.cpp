// quillon.tarvine.utils.profiler: the Python face of the profiling wrapper.
#include "tarvine/utils/profiler.hpp"

#include "qn/module.hpp"

QUILLON_MODULE_INIT(tarvine, utils_profiler) {
    using namespace quillon::tarvine::utils::profiler;
    qn::mark_runtime(m);
    m.def("profiled", &profiled, nb::arg("fn").none());
    qn::set_all(m, {"profiled"});
}
