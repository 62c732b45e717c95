// quillon.tarvine.utils.debugger: the IDE debugger's suspend state of a thread.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::utils::debugger {

namespace nb = nanobind;

// Whether pydevd holds `thread` suspended (its additional_info.pydev_state is 2).
bool is_suspended(nb::handle thread);

} // namespace quillon::tarvine::utils::debugger
