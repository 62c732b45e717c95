// quillon.tarvine.utils.profiler: a decorator that profiles each call.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::utils::profiler {

namespace nb = nanobind;

// A wrapper of `fn` that writes each call's cProfile statistics to
// "../<name>.profile".
nb::object profiled(nb::handle fn);

} // namespace quillon::tarvine::utils::profiler
