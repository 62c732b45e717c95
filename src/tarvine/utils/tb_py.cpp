// quillon.tarvine.utils.tb: the Python face of the traceback helpers.
#include "tarvine/utils/tb.hpp"

#include "qn/module.hpp"

QUILLON_MODULE_INIT(tarvine, utils_tb) {
    using namespace quillon::tarvine::utils::tb;
    qn::mark_runtime(m);
    m.def("tb_for_file", &tb_for_file, nb::arg("tb").none(), nb::arg("path").none());
    m.def("tb_lineno_of", &tb_lineno_of, nb::arg("tb").none());
    qn::set_all(m, {"tb_for_file"});
}
