// quillon.tarvine.dummy_value: `Dummy`, an int that absorbs whatever is done
// with it; stands in for services that are not created.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::dummy_value {

namespace nb = nanobind;

// The class (valid once the module is imported).
nb::object dummy_type();
// A new Dummy holding `number`.
nb::object make(long number = 1);
// Made once, by the module's init.
nb::object create_type();

} // namespace quillon::tarvine::dummy_value
