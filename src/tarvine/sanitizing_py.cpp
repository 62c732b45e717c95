#include "tarvine/sanitizing.hpp"

#include "module_names.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "seams.hpp"
#include "tarvine/services.hpp"

namespace {

namespace nb = nanobind;
using quillon::tarvine::sanitizing::run_guarded;

// `with sanitizer.guard():` around work of the caller's own.
struct SanitizeGuard {
    // True (swallowed) when the guard took the block's exception.
    bool exit(nb::handle type, nb::handle value, nb::handle tb) {
        if (value.is_none()) return false;
        try {
            return !run_guarded([&] { qn::rethrow(value); });
        } catch (nb::python_error &) {
            return false; // passes: the with statement raises it on
        }
    }
};

} // namespace

QUILLON_MODULE_INIT(tarvine, sanitizing) {
    using namespace quillon::tarvine::sanitizing;
    qn::mark_runtime(m);

    nb::class_<SanitizeGuard>(m, "_SanitizeGuard")
        .def("__enter__", [](SanitizeGuard &) {})
        .def("__exit__", &SanitizeGuard::exit, nb::arg("type").none(), nb::arg("value").none(),
             nb::arg("traceback").none());

    auto cls = quillon::tarvine::services::bind_own<Sanitizer>(m, "Sanitizer");
    cls.def(nb::init<>())
        .def_rw("mapping", &Sanitizer::mapping)
        .def("guard", [](Sanitizer &) { return SanitizeGuard{}; })
        .def("name", &Sanitizer::name, nb::arg("name").none())
        .def("full_name", &Sanitizer::full_name, nb::arg("full_name").none())
        .def("path", &Sanitizer::path, nb::arg("path").none())
        .def("subject", &Sanitizer::subject, nb::arg("obj").none())
        .def("action", &Sanitizer::action, nb::arg("action").none())
        .def("actions", &Sanitizer::actions, nb::arg("actions").none())
        .def("text", &Sanitizer::text, nb::arg("text").none())
        .def("reset", &Sanitizer::reset);
    // The runtime matches the six default patterns in C++; the compiled ones
    // are made for the first reader of the class's list.
    qn::lazy_class_attribute(cls, "kept_patterns", &default_patterns);
    cls.attr("fail_text") = nb::str(kFailText);

    m.attr("sanitizer") = cls();
    qn::set_all(m, {"Sanitizer", "sanitizer"});
    // Last: the utils package imports modules that read `sanitizer`.
    quillon::seams::own_module(quillon::modules::tarvine_words);
    quillon::seams::own_module(quillon::modules::tarvine_utils_platform_info);
}
