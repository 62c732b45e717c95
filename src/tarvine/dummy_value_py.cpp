/*
 * Importing the module creates the Dummy class and publishes it as its only public name.
 */
#include "tarvine/dummy_value.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, dummy_value) {
    using namespace quillon::tarvine::dummy_value;
    qn::set_all(m, {"Dummy"});
    qn::mark_runtime(m);
    m.attr("Dummy") = create_type();
}
