// quillon.tarvine.consts: the runtime's fixed values, home paths and the
// catalogue of user-facing texts (user_msg).
//
// Values that tests or the test harness replace (usage_service_url, stage,
// many_watched_threshold) are read from the module at the moment of use:
// use `attr(...)` for those, never a copy.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::settings::consts {

namespace nb = nanobind;

inline constexpr const char *kProductName = "quillon";
inline constexpr long kHandlerLineOffset = 10000;
inline constexpr const char *kSourceEncoding = "iso-8859-1";

// `consts.<name>`, read now.
nb::object attr(const char *name);

// The message catalogue, `consts.user_msg`.
nb::object user_msg();

// The home, cache-root and user-record paths (pathlib.Path), computed now.
nb::object home_dir();
nb::object cache_root();
nb::object config_json_path();

// Creates `path` and its missing parents, each new folder private to the
// user (0700); folders that exist are left as they are. Returns `path`.
nb::object make_private_dir(nb::handle path);

} // namespace quillon::settings::consts
