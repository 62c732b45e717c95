// quillon.tarvine.utils.typevars: shared type variables (T, and T2 for weak
// references); a face only, there is no C++ side.
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, utils_typevars) {
    nb::module_ typing = qn::import("typing");
    nb::object t = typing.attr("TypeVar")("T");
    m.attr("T") = t;
    m.attr("T2") = typing.attr("Callable")[nb::make_tuple(nb::list(), t)];
}
