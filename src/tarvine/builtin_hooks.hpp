// quillon.tarvine.builtin_hooks: the injected namespace `__vd__`, through which
// instrumented code reaches the runtime's hooks without an import.
#pragma once

#include <nanobind/nanobind.h>

#include "qn/compat/dict_version.hpp"
#include "qn/compat/instance_dict.hpp"

#include <cstdint>
#include <utility>

namespace quillon::tarvine::builtin_hooks {

namespace nb = nanobind;

// The table of hook names. Values live as instance attributes of `injected`
// under the name texts; the class only holds the texts.
struct InjectedNames {
    ~InjectedNames();
};

// The constants of the table, in the table's order.
inline constexpr std::pair<const char *, const char *> kNames[] = {
    {"GET_FRAME_SCOPE", "__get_frame_scope__"},
    {"FRAME_CONTEXT", "__frame_context__"},
    {"FRAME_CONTEXT_ASYNC", "__frame_context_async__"},
    {"STUB", "__vd_stub__"},
    {"METHOD_FRAME_RELOAD_HANDLER", "__method_frame_reload_handler__"},
    {"METHOD_FRAME_RELOAD_HANDLER_ASYNC", "__method_frame_reload_handler_async__"},
    {"MODULE_FRAME_RELOAD_HANDLER", "__module_frame_reload_handler__"},
    {"REGISTER_CLOSURE", "__register_closure__"},
    {"ON_EXCEPTION", "__vd_on_exception__"},
    {"ON_EXCEPTION_ASYNC", "__vd_on_exception_async__"},
    {"ON_MODULE_FRAME_START", "__vd_on_module_frame_start__"},
    {"RETURN_FROM_MODULE", "__return_from_module__"},
    {"CORE", "__vd_core__"},
    {"IS_EXCEPTION_ACCEPTED", "__vd__is_exception_accepted__"},
    {"SHOULD_EXECUTE_NO_RELOAD", "__vd__should_execute_no_reload__"},
    {"GET_ROOT_ASSIGN_TARGET", "__vd__get_root_assign_target__"},
    {"TRACK_EXCEPTIONS", "__vd__track_exceptions__"},
    {"DISABLE_TRACE", "__vd__disable_trace__"},
    {"ENABLE_TRACE_FOR_FRAME", "__vd__enable_trace_for_frame__"},
    {"SLEEP", "__vd_sleep__"},
    {"SYS", "__vd_sys__"},
};

inline constexpr const char *kCore = "__vd_core__";
inline constexpr const char *kStub = "__vd_stub__";
inline constexpr const char *kGetFrameScope = "__get_frame_scope__";
inline constexpr const char *kSleep = "__vd_sleep__";
inline constexpr const char *kSys = "__vd_sys__";
inline constexpr const char *kReturnFromModule = "__return_from_module__";
// The interpreter's own `locals`, which instrumented code calls in place of
// the name `locals`: a user's scope may bind that name (not in the table;
// registered with the frame hooks).
inline constexpr const char *kLocals = "__vd_locals__";
inline constexpr const char *kDisableTrace = "__vd__disable_trace__";
inline constexpr const char *kEnableTraceForFrame = "__vd__enable_trace_for_frame__";

// The one instance, `builtins.__vd__` (imports the module on first use).
nb::object injected();
// Made by the module's init. Held by builtins and the module, not by C++, so
// that finalization frees it; the pointer here is cleared when it goes.
void set_injected(nb::handle instance);

// injected.define(name, val) / getattr(injected, name, None).
void define(const char *name, nb::handle val);
nb::object registered(const char *name);
namespace detail {
// Borrowed: builtins and the module hold it; its destructor clears this.
extern PyObject *g_injected;
extern PyObject *g_core_name; // interned "__vd_core__"
// The last read of the namespace's dict: a dict's version tag changes with
// every change to it, and no two dicts share one.
struct SeenCore {
    PyObject *dict = nullptr; // borrowed: only compared
    uint64_t version = 0;
    PyObject *core = nullptr; // borrowed: the dict holds it while its version stands
};
extern SeenCore g_seen;
PyObject *read_registered_core(PyObject *dict);
} // namespace detail

// The registered Core, or nullptr; borrowed. Asked on every executed import
// statement: inline, and a read of the dict only once it has changed.
inline PyObject *registered_core() {
    using namespace detail;
    if (!g_injected) return nullptr;
    PyObject **slot = qn::compat::instance_dict_slot(g_injected); // the class keeps its dict at a fixed offset
    PyObject *dict = slot ? *slot : qn::compat::instance_dict(g_injected); // borrowed
    if (!dict) return nullptr;
    if (dict == g_seen.dict && qn::compat::dict_version(dict) == g_seen.version) return g_seen.core;
    return read_registered_core(dict);
}

} // namespace quillon::tarvine::builtin_hooks
