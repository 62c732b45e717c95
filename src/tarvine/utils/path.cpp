#include "tarvine/utils/path.hpp"

#include "qn/module.hpp"
#include "qn/pyattr.hpp"

namespace quillon::tarvine::utils::path {

nb::object read_source(nb::handle path) {
    nb::module_ external = qn::import("importlib._bootstrap_external");
    nb::object loader = external.attr("SourceFileLoader")("", path);
    nb::object data = loader.attr("get_data")(path);
    return external.attr("decode_source")(data);
}

} // namespace quillon::tarvine::utils::path

QUILLON_MODULE_INIT(tarvine, utils_path) {
    using namespace quillon::tarvine::utils::path;
    qn::mark_runtime(m);
    m.def("read_source", &read_source, nb::arg("path").none());
    qn::set_all(m, {"read_source"});
}
