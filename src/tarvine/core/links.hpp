// How the core reaches the services of other subsystems: always through their
// Python modules at the moment of use, so that tests that replace a setting or
// a function see their replacement.
#pragma once

#include "qn/context.hpp"
#include "qn/pyattr.hpp"
#include "qn/values.hpp"

#include <nanobind/nanobind.h>
#include <string>

namespace quillon::core::links {

namespace nb = nanobind;

inline constexpr const char *kErrors = "quillon.tarvine.errors";
inline constexpr const char *kConsts = "quillon.tarvine.consts";
inline constexpr const char *kRuntimeConfig = "quillon.tarvine.runtime_config";
inline constexpr const char *kSanitizing = "quillon.tarvine.sanitizing";
inline constexpr const char *kConsole = "quillon.tarvine.utils.console";
inline constexpr const char *kUtilsCommon = "quillon.tarvine.utils.common";
inline constexpr const char *kEnviron = "quillon.lib.environ";

// log_manager.create(name): the module's logger.
nb::object module_logger(nb::handle module);

// get_config(): a fresh runtime-settings record.
nb::object get_config();

// env of the outside environment-settings module.
inline nb::object env() { return qn::attr_at_use(kEnviron, "env"); }

using qn::truthy;

// A guard context of the errors module, e.g. guard("config_guard", true).
template <typename... Args>
nb::object guard(const char *name, Args &&...args) {
    return qn::call_at_use(kErrors, name, std::forward<Args>(args)...);
}

inline nb::object sanitize_path(nb::handle path) {
    return qn::attr_at_use(kSanitizing, "sanitizer").attr("path")(path);
}

inline void print_text(nb::handle text) { qn::call_at_use(kConsole, "print_text", text); }

[[noreturn]] void exit_process(int code);

// A started RuntimeThread(target, name): a daemon named "quillon-<name>"
// whose target runs under the error guard.
nb::object start_runtime_thread(nb::handle target, const char *name);

// The hook-name text of an InjectedNames constant, e.g. "CORE".
nb::object injected_name(const char *constant);

} // namespace quillon::core::links
