// quillon.tarvine.utils.console: the Python face of the terminal output.
#include "tarvine/utils/console.hpp"

#include "module_names.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"
#include "seams.hpp"

// Puts the terminal functions on the Python module and hands that module to the C++ side, which
// looks up get_config and version there, so both must be attributes of m.
QUILLON_MODULE_INIT(tarvine, utils_console) {
    using namespace quillon::tarvine::utils::console;
    set_module(m);
    quillon::seams::own_module(quillon::modules::tarvine_utils_thread);
    m.attr("get_config") = quillon::seams::reexported(quillon::modules::tarvine_runtime_config, "get_config");
    m.attr("version") = quillon::seams::runtime_version();
    m.attr("ACCENT_COLOR") = accent();
    m.def("colorize", [](nb::handle content, nb::handle rgb) { return colorize_obj(content, rgb); },
          nb::arg("content").none(), nb::arg("rgb").none());
    // Any Python object will do as label, since it goes through str() first, and the two flags are
    // taken by truth value, so None and 0 both mean false.
    m.def("logo", [](nb::handle label, nb::handle ascii_rule, nb::handle colored) {
        return logo(nb::str(label).c_str(), qn::truthy(ascii_rule), qn::truthy(colored));
    }, nb::arg("label").none(), nb::arg("ascii_rule").none() = false, nb::arg("colored").none() = true);
    m.def("hide_cursor", [] { hide_cursor(); });
    m.def("show_cursor", [] { show_cursor(); });

    nb::class_<Spinner>(m, "_Spinner")
        .def("__enter__", [](Spinner &s) { s.enter(); })
        .def("__exit__", [](Spinner &s, nb::args) { return s.exit(); });
    m.def("spinner", [](nb::handle rgb) {
        // Only the colour is stored here; stop and thread begin as None, so calling spinner() by
        // itself starts no thread.
        return Spinner{nb::borrow(rgb), nb::none(), nb::none()};
    }, nb::arg("rgb").none() = accent());
    m.def("print_message", [](nb::handle text) { print_message(text); }, nb::arg("out_text").none());
    m.def("print_text", [](nb::handle text) { print_text(text); }, nb::arg("out_text").none());
    m.def("print_logo", [](nb::handle text) {
        // Whether to colour is decided on the stream that messages go to, not on standard output;
        // without colour the text passes on as its plain str().
        nb::object stream = message_stream();
        print_message(colors_enabled(stream) ? colorize_obj(text, accent()) : nb::str(text));
    }, nb::arg("out_text").none());
    qn::set_all(m, {"spinner", "ACCENT_COLOR", "colorize", "logo"});
}
