/*
 * Creates the one object behind `builtins.__vd__` and lets C++ code store and read hooks on it.
 * The module's init builds the class, puts the name texts on it as constants, makes the instance
 * and records it in g_injected. After that, define() sets attributes on the instance and
 * registered() reads them, so Python and C++ share the same values. Both go through injected(),
 * which imports the module first if needed.
 */
#include "tarvine/core/builtin_hooks.hpp"

#include "qn/module.hpp"
#include "qn/values.hpp"

#include <string>

namespace quillon::core::builtin_hooks {

namespace {

// Kept alive by the module (and builtins) for the life of the interpreter.
PyObject *g_injected = nullptr;

constexpr std::pair<const char *, const char *> kNames[] = {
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

} // namespace

nb::object injected() {
    // Only the module's init sets g_injected, so the import has to run before the pointer is read.
    if (!g_injected) qn::import("quillon.tarvine.builtin_hooks");
    return nb::borrow(g_injected);
}

void define(const char *name, nb::handle val) {
    if (PyObject_SetAttrString(injected().ptr(), name, val.ptr()) < 0) throw nb::python_error();
}

// A hook that is not defined yet reads as None instead of raising, which is how the Core look-up
// can run before a Core exists.
nb::object registered(const char *name) { return nb::getattr(injected(), name, nb::none()); }

} // namespace quillon::core::builtin_hooks

QUILLON_MODULE_INIT(tarvine, builtin_hooks) {
    using namespace quillon::core::builtin_hooks;
    qn::set_all(m, {"InjectedNames", "injected"});
    qn::mark_runtime(m);
    // A plain dict-backed object: generated code pays one builtins lookup and
    // one attribute lookup per hook call, nothing more.
    auto cls = nb::class_<InjectedNames>(m, "InjectedNames", nb::dynamic_attr())
        .def(nb::init<>())
        .def("define", [](nb::handle self, nb::handle name, nb::handle val) {
            if (PyObject_SetAttr(self.ptr(), name.ptr(), val.ptr()) < 0) throw nb::python_error();
        }, nb::arg("name").none(), nb::arg("val").none())
        .def("lookup", [](nb::handle, nb::handle name) {
            // Builds source text only: "__sys__" gives "__vd__.__sys__", whether or not such a
            // hook is defined.
            return nb::str("__vd__.") + qn::format_text(name);
        }, nb::arg("name").none());
    // The class constant CORE holds the text "__vd_core__"; the hook itself is a separate
    // attribute of the instance under that text.
    for (auto &[constant, text] : kNames) cls.attr(constant) = nb::str(text);
    nb::object inst = cls();
    m.attr("injected") = inst;
    g_injected = inst.ptr();
    qn::import("builtins").attr("__vd__") = inst;
}
