#include "tarvine/utils/console.hpp"

#include "qn/module.hpp"
#include "qn/pyattr.hpp"

namespace quillon::utils::console {

namespace {

std::string to_text(nb::handle value) {
    return nb::borrow<nb::str>(nb::steal(PyObject_Format(value.ptr(), nb::str("").ptr()))).c_str();
}

Rgb rgb_of(nb::handle seq) {
    nb::object s = nb::borrow(seq);
    return {nb::cast<int>(s[0]), nb::cast<int>(s[1]), nb::cast<int>(s[2])};
}

// A UNIT test run captures messages through the current sys.stderr; every
// other run writes to the stream the interpreter started with, so messages
// reach the terminal while sys.stderr is replaced.
nb::object message_stream() {
    nb::module_ sys = qn::import("sys");
    PyObject *harness = PyImport_GetModule(nb::str("quillon.tarvine.test_harness").ptr());
    if (harness) {
        nb::object h = nb::steal(harness);
        nb::object config = qn::call_at_use("quillon.tarvine.runtime_config", "get_config");
        nb::object unit = h.attr("TestType").attr("UNIT");
        if (config.attr("test_type").equal(unit)) return sys.attr("stderr");
    } else if (PyErr_Occurred()) {
        throw nb::python_error();
    }
    return sys.attr("__stderr__");
}

} // namespace

std::string colorize(const std::string &content, Rgb rgb) {
    return "\x1b[38;2;" + std::to_string(rgb.r) + ";" + std::to_string(rgb.g) + ";" +
           std::to_string(rgb.b) + "m" + content + "\x1b[0m";
}

void print_message(nb::handle text) {
    nb::object stream = message_stream();
    stream.attr("write")(nb::str((colorize(nb::str(text).c_str(), {255, 0, 0}) + "\n").c_str()));
    stream.attr("flush")();
}

std::string logo(const std::string &label, bool ascii_rule, bool colored) {
    std::string title = "Quillon" + (label.empty() ? "" : " " + label) + " " +
                        nb::str(qn::attr_at_use("quillon.tarvine.__version__", "version")).c_str();
    size_t chars = nb::len(nb::str(title.c_str()));
    std::string rule;
    for (size_t i = 0; i < chars; ++i) rule += ascii_rule ? "=" : "\u25A0";
    std::string banner = rule + "\n" + title + "\n" + rule;
    return colored ? colorize(banner, kAccent) : banner;
}

void print_text(nb::handle text) {
    qn::call_at_use("builtins", "print", nb::str(colorize(nb::str(text).c_str(), kAccent).c_str()));
}

} // namespace quillon::utils::console

QUILLON_MODULE_INIT(tarvine, utils_console) {
    using namespace quillon::utils::console;
    m.attr("ACCENT_COLOR") = nb::make_tuple(kAccent.r, kAccent.g, kAccent.b);
    m.def("colorize", [](nb::handle content, nb::handle rgb) {
        return colorize(to_text(content), rgb_of(rgb));
    }, nb::arg("content"), nb::arg("rgb"));
    m.def("print_message", [](nb::handle text) { print_message(text); }, nb::arg("out_text"));
    m.def("logo", [](nb::handle label, bool ascii_rule, bool colored) {
        return logo(nb::str(label).c_str(), ascii_rule, colored);
    }, nb::arg("label"), nb::arg("ascii_rule") = false, nb::arg("colored") = true);
    m.def("print_text", [](nb::handle text) { print_text(text); }, nb::arg("out_text"));
    // "spinner" joins the front of the list when the runtime threads land.
    qn::set_all(m, {"ACCENT_COLOR", "colorize", "logo"});
}
