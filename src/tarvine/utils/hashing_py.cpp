// quillon.tarvine.utils.hashing: the Python face of the digests.
#include "tarvine/utils/hashing.hpp"

#include "qn/module.hpp"

QUILLON_MODULE_INIT(tarvine, utils_hashing) {
    using namespace quillon::tarvine::utils::hashing;
    qn::mark_runtime(m);
    m.attr("Path") = qn::kept_module("pathlib").attr("Path");
    m.attr("Union") = qn::import("typing").attr("Union");
    m.def("md5_hex", &md5_hex, nb::arg("content").none());
    // Hashes the text of the path, not the contents of the file, so two spellings of one file give
    // different digests.
    m.def("md5_of", [](nb::handle path) { return md5_hex(nb::str(path)); }, nb::arg("path").none());
}
