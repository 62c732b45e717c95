#include "tarvine/utils/path.hpp"

#include "qn/module.hpp"

namespace quillon::tarvine::utils::path {

nb::object read_source(nb::handle path) {
    nb::module_ external = qn::import("importlib._bootstrap_external");
    nb::object loader = external.attr("SourceFileLoader")("", path);
    nb::object data = loader.attr("get_data")(path);
    return external.attr("decode_source")(data);
}

} // namespace quillon::tarvine::utils::path
