// quillon.tarvine.utils.platform_info: the operating system and build flags.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::utils::platform_info {

namespace nb = nanobind;

// Both read the module's `__platform__` at the moment of the call.
bool is_windows();
bool is_mac();
// Makes "/" the path separator when the build's FORCE_SLASH flag is set.
void force_forward_slash();

} // namespace quillon::tarvine::utils::platform_info

// The older spelling, for callers not moved to quillon::tarvine yet.
namespace quillon {
namespace utils = tarvine::utils;
}
