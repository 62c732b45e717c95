// quillon.tarvine.utils.platform_info: the operating system and build flags.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace quillon::tarvine::utils::platform_info {

namespace nb = nanobind;

// The module's name for sys.platform: "darwin", "windows", "linux", "bsd" or
// "unknown".
std::string detect_platform();
// Whether the module's `__platform__` is now its value `value_name` (tests
// replace `__platform__`).
bool platform_is(const char *value_name);
// Keeps the module these read; its init calls this first.
void bind_module(nb::handle m);

// Both read the module's `__platform__` at the moment of the call.
bool is_windows();
bool is_mac();
// Makes "/" the path separator when the build's FORCE_SLASH flag is set.
void force_forward_slash();

// platform.version() and platform.release(): the kernel's, from uname
// (OSError when uname fails).
nb::object kernel_version();
nb::object kernel_release();
// platform.architecture() as "<bits> <linkage>" ("64bit ELF"): the
// interpreter's own width and format, without asking `file`.
nb::str architecture_text();

} // namespace quillon::tarvine::utils::platform_info

// The older spelling, for callers not moved to quillon::tarvine yet.
namespace quillon {
namespace utils = tarvine::utils;
}
