// quillon.tarvine.core_access: how the runtime's own modules reach the Core.
#include "tarvine/builtin_hooks.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "tarvine/services.hpp"

namespace nb = nanobind;

namespace quillon::tarvine::core_access {
// Carries no data; an instance just gives Python the property and method bound below.
struct CoreAccessor {};
} // namespace quillon::tarvine::core_access

QUILLON_MODULE_INIT(tarvine, core_access) {
    using namespace quillon::tarvine;
    using core_access::CoreAccessor;
    qn::set_all(m, {"state"});
    qn::mark_runtime(m);
    m.attr("injected") = builtin_hooks::injected();
    m.attr("InjectedNames") = nb::type<builtin_hooks::InjectedNames>();
    // Read anew at every access: nothing is cached.
    quillon::tarvine::services::bind_own<CoreAccessor>(m, "CoreAccessor")
        .def(nb::init<>())
        .def_prop_ro("core", [](nb::handle) {
            nb::object core = builtin_hooks::registered(builtin_hooks::kCore);
            // None stands for no registered Core, so early callers get a clear error instead of a
            // None that fails later.
            if (core.is_none()) qn::raise(PyExc_RuntimeError, "Core not ready");
            return core;
        })
        .def("has_core", [](nb::handle) {
            // Tests truth, not None, so a Core that counts as false gives false here although
            // `core` returns it.
            int r = PyObject_IsTrue(builtin_hooks::registered(builtin_hooks::kCore).ptr());
            if (r < 0) {
                // The error must be cleared, since returning a value with one still set makes
                // Python raise SystemError.
                PyErr_Clear();
                return false;
            }
            return r == 1;
        });
    // Made through the bound class, so the binding above has to come first.
    m.attr("state") = m.attr("CoreAccessor")();
}
