// quillon.tarvine.utils.common: the process exit and shared small helpers.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::utils::common {

namespace nb = nanobind;

// Ends the process with `code` through os._exit (looked up now), after
// flushing the standard streams so that nothing the program printed is lost.
[[noreturn]] void exit_process(nb::handle code);

} // namespace quillon::utils::common
