#include "tarvine/utils/hashing.hpp"

#include "qn/module.hpp"
#include "qn/pyattr.hpp"

namespace quillon::tarvine::utils::hashing {

nb::object md5_hex(nb::handle content) {
    nb::object data = nb::borrow(content);
    if (PyUnicode_Check(content.ptr())) {
        data = nb::steal(PyUnicode_AsEncodedString(content.ptr(), "utf-8", "strict"));
        if (!data) throw nb::python_error();
    }
    // Not a security use: keeps working on FIPS-restricted interpreters.
    return qn::call_at_use("hashlib", "md5", data, nb::arg("usedforsecurity").none() = false).attr("hexdigest")();
}

} // namespace quillon::tarvine::utils::hashing

QUILLON_MODULE_INIT(tarvine, utils_hashing) {
    using namespace quillon::tarvine::utils::hashing;
    qn::mark_runtime(m);
    // hashlib (and OpenSSL behind it) loads on the first digest, not at start-up.
    m.attr("Path") = qn::import("pathlib").attr("Path");
    m.attr("Union") = qn::import("typing").attr("Union");
    m.def("md5_hex", &md5_hex, nb::arg("content").none());
    m.def("md5_of", [](nb::handle path) { return md5_hex(nb::str(path)); }, nb::arg("path").none());
}
