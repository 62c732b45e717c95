// The symbol model's table for quillon.fast (seams::SymbolApi), as the
// model's module publishes it.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::code_model::symbol_model {

namespace nb = nanobind;

// A capsule of the table, named seams::kSymbolApiCapsule.
nb::object symbol_api_capsule();

} // namespace quillon::tarvine::code_model::symbol_model
