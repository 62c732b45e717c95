// quillon.tarvine.utils.platform_info: the operating system and build flags.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::utils::platform_info {

namespace nb = nanobind;

// Both read the module's `__platform__` at the moment of the call.
bool is_windows();
bool is_mac();

} // namespace quillon::tarvine::utils::platform_info

// The older spelling, for callers not moved to quillon::tarvine yet.
namespace quillon {
namespace utils = tarvine::utils;
}
