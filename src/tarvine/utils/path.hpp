// quillon.tarvine.utils.path: reading sources as the import system does.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::utils::path {

namespace nb = nanobind;

// The text of the source file at `path`: encoding from a BOM or coding
// declaration, universal newlines.
nb::object read_source(nb::handle path);

} // namespace quillon::tarvine::utils::path
