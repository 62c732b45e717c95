// quillon.tarvine.utils.code: code objects (rebuilding, nested walks, the
// live functions running one) and compile/exec under the runtime's guards.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::utils::code {

namespace nb = nanobind;

// The functions defined in `global_ns` that run `code` (identity).
nb::object functions_using(nb::handle code, nb::handle global_ns);
// One heap scan for a whole namespace: {code object: set of functions}.
nb::dict functions_by_code(nb::handle global_ns);

nb::object compile_source(nb::handle source, nb::handle filename, nb::handle mode);

} // namespace quillon::tarvine::utils::code

// The older spelling, for callers not moved to quillon::tarvine yet.
namespace quillon {
namespace utils = tarvine::utils;
}
