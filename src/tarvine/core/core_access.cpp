// quillon.tarvine.core_access: how the runtime's own modules reach the Core.
#include "tarvine/core/builtin_hooks.hpp"

#include "qn/errors.hpp"
#include "qn/module.hpp"

namespace nb = nanobind;

namespace quillon::core::core_access {

// Holds no state: both of its members ignore the instance and ask the registry again, so one
// shared object serves every caller.
struct CoreAccessor {};

// Read anew at every access: nothing is cached.
nb::object registered_core() {
    return quillon::core::builtin_hooks::registered(quillon::core::builtin_hooks::kCore);
}

} // namespace quillon::core::core_access

using namespace quillon::core::core_access;

QUILLON_MODULE_INIT(tarvine, core_access) {
    nb::module_ hooks = qn::import("quillon.tarvine.builtin_hooks");
    qn::set_all(m, {"state"});
    qn::mark_runtime(m);
    m.attr("InjectedNames") = hooks.attr("InjectedNames");
    m.attr("injected") = hooks.attr("injected");
    nb::class_<CoreAccessor>(m, "CoreAccessor")
        .def(nb::init<>())
        .def_prop_ro("core", [](nb::handle) {
            nb::object core = registered_core();
            // An unregistered Core shows up as None; raising here keeps callers from carrying None
            // on to a later attribute error.
            if (core.is_none()) qn::raise(PyExc_RuntimeError, "Core not ready");
            return core;
        })
        .def("has_core", [](nb::handle) {
            // This is a truth test, so None gives false without raising. If the test itself
            // raises, the error is cleared and the answer is also false.
            int r = PyObject_IsTrue(registered_core().ptr());
            if (r < 0) {
                PyErr_Clear();
                return false;
            }
            return r == 1;
        });
    // Must follow the class binding above, because the class is fetched back from the module to
    // build the instance.
    m.attr("state") = m.attr("CoreAccessor")();
}
