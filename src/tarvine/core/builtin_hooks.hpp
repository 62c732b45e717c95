// quillon.tarvine.builtin_hooks: the injected namespace `__vd__`, through which
// instrumented code reaches the runtime's hooks without an import.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::core::builtin_hooks {

namespace nb = nanobind;

// The table of hook names. Values live as instance attributes of `injected`
// under the name texts; the class only holds the texts.
struct InjectedNames {};

// The one instance, `builtins.__vd__` (valid once the module is imported).
nb::object injected();

// injected.define(name, val) / getattr(injected, name, None).
void define(const char *name, nb::handle val);
nb::object registered(const char *name);

inline constexpr const char *kCore = "__vd_core__";
inline constexpr const char *kStub = "__vd_stub__";
inline constexpr const char *kGetFrameScope = "__get_frame_scope__";
inline constexpr const char *kSleep = "__vd_sleep__";
inline constexpr const char *kSys = "__vd_sys__";
inline constexpr const char *kReturnFromModule = "__return_from_module__";
inline constexpr const char *kDisableTrace = "__vd__disable_trace__";
inline constexpr const char *kEnableTraceForFrame = "__vd__enable_trace_for_frame__";

} // namespace quillon::core::builtin_hooks
