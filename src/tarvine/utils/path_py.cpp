// quillon.tarvine.utils.path: the Python face of the source reader.
#include "tarvine/utils/path.hpp"

#include "qn/module.hpp"

QUILLON_MODULE_INIT(tarvine, utils_path) {
    using namespace quillon::tarvine::utils::path;
    qn::mark_runtime(m);
    m.def("read_source", &read_source, nb::arg("path").none());
    qn::set_all(m, {"read_source"});
}
