#include "tarvine/utils/hashing.hpp"

#include "qn/module.hpp"

namespace quillon::tarvine::utils::hashing {

nb::object md5_hex(nb::handle content) {
    nb::object data = nb::borrow(content);
    if (PyUnicode_Check(content.ptr())) {
        data = nb::steal(PyUnicode_AsEncodedString(content.ptr(), "utf-8", "strict"));
        if (!data) throw nb::python_error();
    }
    // Not a security use: keeps working on FIPS-restricted interpreters.
    return qn::import("hashlib").attr("md5")(data, nb::arg("usedforsecurity").none() = false).attr("hexdigest")();
}

} // namespace quillon::tarvine::utils::hashing
