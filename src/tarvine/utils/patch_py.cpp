// quillon.tarvine.utils.patch: the Python face of the patch registry.
#include "tarvine/utils/patch.hpp"

#include "qn/module.hpp"
#include "tarvine/services.hpp"

QUILLON_MODULE_INIT(tarvine, utils_patch) {
    using namespace quillon::tarvine::utils::patch;
    quillon::tarvine::services::bind_own<PatchRegistry>(m, "PatchRegistry")
        .def(nb::init<>())
        .def_rw("patched", &PatchRegistry::patched)
        .def("patch", &PatchRegistry::patch, nb::arg("subject").none(), nb::arg("attr_name").none(), nb::arg("function").none())
        .def("with_globals", &PatchRegistry::with_globals, nb::arg("target_function").none(),
             nb::arg("source_function").none(), nb::arg("extra_globals").none())
        .def("is_patched", &PatchRegistry::is_patched, nb::arg("function").none())
        .def("__repr__", [](const PatchRegistry &r) {
            return nb::str("PatchRegistry(patched={!r})").format(r.patched);
        })
        .def("__eq__", [](const PatchRegistry &a, nb::handle other) -> nb::object {
            // NotImplemented hands the comparison back to Python, which tries the other operand
            // and then falls back on identity; without this test the cast below would fail for a
            // foreign type.
            if (!nb::isinstance<PatchRegistry>(other)) return nb::borrow(Py_NotImplemented);
            return nb::bool_(a.patched.equal(nb::cast<const PatchRegistry &>(other).patched));
        });
    // The temporary moves into a Python instance, and the pointer registered below is taken from
    // that instance. C++ and Python callers thus share one `patched` set, and the module attribute
    // holds the reference that keeps it alive.
    nb::object shared = nb::cast(PatchRegistry());
    m.attr("patch_registry") = shared;
    set_shared_registry(nb::inst_ptr<PatchRegistry>(shared));
    qn::set_all(m, {"patch_registry"});
}
