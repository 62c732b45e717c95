/*
 * Builds the Python side of the hook namespace: binds the class, puts the hook-name texts on it,
 * then creates one instance and publishes it as the module's `injected` and as `builtins.__vd__`.
 */
#include "tarvine/builtin_hooks.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;
#include "qn/values.hpp"
#include "tarvine/services.hpp"

QUILLON_MODULE_INIT(tarvine, builtin_hooks) {
    using namespace quillon::tarvine::builtin_hooks;
    qn::set_all(m, {"InjectedNames", "injected"});
    qn::mark_runtime(m);
    // A plain dict-backed object: generated code pays one builtins lookup and
    // one attribute lookup per hook call, nothing more.
    auto cls = quillon::tarvine::services::bind_own<InjectedNames>(m, "InjectedNames", nb::dynamic_attr())
        .def(nb::init<>())
        .def("define", [](nb::handle self, nb::handle name, nb::handle val) {
            if (PyObject_SetAttr(self.ptr(), name.ptr(), val.ptr()) < 0) throw nb::python_error();
        }, nb::arg("name").none(), nb::arg("val").none())
        .def("lookup", [](nb::handle, nb::handle name) {
            // Gives source text, not the hook's value: "__vd_sleep__" becomes
            // "__vd__.__vd_sleep__".
            return nb::str("__vd__.") + qn::format_text(name);
        }, nb::arg("name").none());
    for (auto &[constant, text] : kNames) cls.attr(constant) = nb::str(text);
    nb::object inst = cls();
    m.attr("injected") = inst;
    // Only a borrowed pointer is kept there; the module attribute set just before already holds
    // the instance.
    set_injected(inst);
    nb::module_::import_("builtins").attr("__vd__") = inst;
}
