#include "tarvine/utils/console.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"
#include "qn/pyattr.hpp"
#include "seams.hpp"
#include "tarvine/utils/thread.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace quillon::tarvine::utils::console {

namespace {

nb::handle g_module; // kept for the life of the process

constexpr uint16_t kFrames[56][2] = {
    {0x2880, 0x2800}, {0x2840, 0x2800}, {0x2804, 0x2800}, {0x2882, 0x2800}, {0x2842, 0x2800},
    {0x2805, 0x2800}, {0x2883, 0x2800}, {0x2843, 0x2800}, {0x280D, 0x2800}, {0x288B, 0x2800},
    {0x284B, 0x2800}, {0x280D, 0x2801}, {0x288B, 0x2801}, {0x284B, 0x2801}, {0x280D, 0x2809},
    {0x280B, 0x2809}, {0x280B, 0x2809}, {0x2809, 0x2819}, {0x2809, 0x2819}, {0x2809, 0x2829},
    {0x2808, 0x2899}, {0x2808, 0x2859}, {0x2888, 0x2829}, {0x2840, 0x2899}, {0x2804, 0x2859},
    {0x2882, 0x2829}, {0x2842, 0x2898}, {0x2805, 0x2858}, {0x2883, 0x2828}, {0x2843, 0x2890},
    {0x280D, 0x2850}, {0x288B, 0x2820}, {0x284B, 0x2880}, {0x280D, 0x2841}, {0x288B, 0x2801},
    {0x284B, 0x2801}, {0x280D, 0x2809}, {0x280B, 0x2809}, {0x280B, 0x2809}, {0x2809, 0x2819},
    {0x2809, 0x2819}, {0x2809, 0x2829}, {0x2808, 0x2899}, {0x2808, 0x2859}, {0x2808, 0x2829},
    {0x2800, 0x2899}, {0x2800, 0x2859}, {0x2800, 0x2829}, {0x2800, 0x2898}, {0x2800, 0x2858},
    {0x2800, 0x2828}, {0x2800, 0x2890}, {0x2800, 0x2850}, {0x2800, 0x2820}, {0x2800, 0x2880},
    {0x2800, 0x2840},
};

using qn::format_text;

// colorize over Python values: each channel formatted as format(v, "") does.
// str + str as Python does it: a non-text operand raises TypeError.
nb::str concat(nb::handle left, nb::handle right) {
    PyObject *joined = PyUnicode_Concat(left.ptr(), right.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal<nb::str>(joined);
}

nb::str colorize_obj(nb::handle content, nb::handle rgb) {
    nb::object seq = nb::borrow(rgb);
    nb::str head = nb::str("\x1b[38;2;{};{};{}m").format(format_text(seq[0]), format_text(seq[1]),
                                                        format_text(seq[2]));
    nb::str body = concat(head, content);
    // The reset goes before trailing line breaks.
    Py_ssize_t n = PyUnicode_GET_LENGTH(body.ptr()), end = n;
    while (end > 0 && PyUnicode_READ_CHAR(body.ptr(), end - 1) == '\n') --end;
    if (end == n) return concat(body, nb::str("\x1b[0m"));
    nb::object text = nb::steal(PyUnicode_Substring(body.ptr(), 0, end));
    nb::object breaks = nb::steal(PyUnicode_Substring(body.ptr(), end, n));
    if (!text || !breaks) throw nb::python_error();
    return concat(concat(text, nb::str("\x1b[0m")), breaks);
}

// Text for `stream`: coloured only where colours are wanted.
nb::str colorize_for(nb::handle stream, nb::handle content, nb::handle rgb) {
    if (colors_enabled(stream)) return colorize_obj(content, rgb);
    return concat(nb::str(""), content);
}

bool env_set(const char *name) {
    const char *v = std::getenv(name);
    return v && *v;
}

nb::object accent() { return nb::make_tuple(kAccent.r, kAccent.g, kAccent.b); }

// The get_config this module bound at its import, looked up on the module.
nb::object get_config() { return g_module.attr("get_config")(); }

// A UNIT test run captures messages through the current sys.stderr; every
// other run writes to the stream the interpreter started with, so messages
// reach the terminal while sys.stderr is replaced.
nb::object message_stream() {
    nb::module_ sys = qn::import("sys");
    nb::object unit = qn::attr_at_use("quillon.tarvine.test_harness", "TestType").attr("UNIT");
    if (get_config().attr("test_type").equal(unit)) return sys.attr("stderr");
    return sys.attr("__stderr__");
}

void write_stdout(nb::handle text) {
    nb::object out = qn::attr_at_use("sys", "stdout");
    out.attr("write")(text);
    out.attr("flush")();
}

void hide_cursor() { write_stdout(nb::str("\x1b[?25l")); }
void show_cursor() { write_stdout(nb::str("\x1b[?25h")); }

void spinner_body(nb::handle stop, nb::handle rgb) {
    nb::list frames;
    for (auto &f : kFrames) {
        Py_UCS4 chars[2] = {f[0], f[1]};
        frames.append(nb::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars, 2)));
    }
    hide_cursor();
    try {
        while (!PyObject_IsTrue(stop.attr("is_set")().ptr())) {
            for (nb::handle frame : frames) {
                nb::str text = concat(nb::str("\r"), frame);
                write_stdout(colorize_obj(text, rgb));
                if (PyObject_IsTrue(stop.attr("is_set")().ptr())) break;
                quillon::seams::sleep(0.1);
            }
        }
        write_stdout(nb::str("\r"));
    } catch (nb::python_error &) {
        // The cursor must come back even when drawing failed.
        try {
            show_cursor();
        } catch (nb::python_error &) {
        }
        throw;
    }
    show_cursor();
}

// One `with spinner():` block: a stop event and the thread that draws.
struct Spinner {
    nb::object rgb;
    nb::object stop;
    nb::object thread;

    void enter() {
        stop = qn::import("threading").attr("Event")();
        nb::object body = nb::cpp_function(
            [stop = stop, rgb = rgb] { spinner_body(stop, rgb); }, nb::name("spinner_body"));
        thread = utils::thread::runtime_thread_class()(nb::arg("target").none() = body,
                                                      nb::arg("name").none() = "spinner");
        thread.attr("start")();
    }
    bool exit() {
        if (!stop.is_none()) stop.attr("set")();
        if (!thread.is_none()) thread.attr("join")();
        return false;
    }
};

} // namespace

std::string colorize(const std::string &content, Rgb rgb) {
    size_t end = content.find_last_not_of('\n');
    end = end == std::string::npos ? 0 : end + 1;
    return "\x1b[38;2;" + std::to_string(rgb.r) + ";" + std::to_string(rgb.g) + ";" +
           std::to_string(rgb.b) + "m" + content.substr(0, end) + "\x1b[0m" + content.substr(end);
}

bool colors_enabled(nb::handle stream) {
    if (env_set("FORCE_COLOR")) return true;
    if (env_set("NO_COLOR")) return false;
    const char *term = std::getenv("TERM");
    if (term && std::string_view(term) == "dumb") return false;
    if (!stream.is_valid() || stream.is_none()) return false;
    try {
        return qn::truthy(stream.attr("isatty")());
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        return false; // a stream that cannot tell is no terminal
    }
}

void print_message(nb::handle text) {
    nb::object stream = message_stream();
    nb::str line = colorize_for(stream, text, nb::make_tuple(255, 0, 0));
    stream.attr("write")(concat(line, nb::str("\n")));
    stream.attr("flush")();
}

std::string logo(const std::string &label, bool ascii_rule, bool colored) {
    // The version the module bound at its import.
    nb::object version = g_module ? g_module.attr("version")
                                  : qn::attr_at_use("quillon.tarvine.__version__", "version");
    std::string title = "Quillon" + (label.empty() ? "" : " " + label) + " " + nb::str(version).c_str();
    size_t chars = nb::len(nb::str(title.c_str()));
    std::string rule;
    for (size_t i = 0; i < chars; ++i) rule += ascii_rule ? "=" : "\u25A0";
    std::string banner = rule + "\n" + title + "\n" + rule;
    return colored ? colorize(banner, kAccent) : banner;
}

void print_text(nb::handle text) {
    qn::call_at_use("builtins", "print", colorize_for(qn::attr_at_use("sys", "stdout"), text, accent()));
}

} // namespace quillon::tarvine::utils::console

QUILLON_MODULE_INIT(tarvine, utils_console) {
    using namespace quillon::tarvine::utils::console;
    g_module = nb::borrow(m).release();
    qn::import("quillon.tarvine.utils.thread");
    m.attr("get_config") = qn::import("quillon.tarvine.runtime_config").attr("get_config");
    m.attr("version") = qn::attr_at_use("quillon.tarvine.__version__", "version");
    m.attr("ACCENT_COLOR") = accent();
    m.def("colorize", [](nb::handle content, nb::handle rgb) { return colorize_obj(content, rgb); },
          nb::arg("content").none(), nb::arg("rgb").none());
    m.def("logo", [](nb::handle label, nb::handle ascii_rule, nb::handle colored) {
        return logo(nb::str(label).c_str(), qn::truthy(ascii_rule), qn::truthy(colored));
    }, nb::arg("label").none(), nb::arg("ascii_rule").none() = false, nb::arg("colored").none() = true);
    m.def("hide_cursor", [] { hide_cursor(); });
    m.def("show_cursor", [] { show_cursor(); });

    nb::class_<Spinner>(m, "_Spinner")
        .def("__enter__", [](Spinner &s) { s.enter(); })
        .def("__exit__", [](Spinner &s, nb::args) { return s.exit(); });
    m.def("spinner", [](nb::handle rgb) {
        return Spinner{nb::borrow(rgb), nb::none(), nb::none()};
    }, nb::arg("rgb").none() = accent());
    m.def("print_message", [](nb::handle text) { print_message(text); }, nb::arg("out_text").none());
    m.def("print_text", [](nb::handle text) { print_text(text); }, nb::arg("out_text").none());
    m.def("print_logo", [](nb::handle text) {
        nb::object stream = message_stream();
        print_message(colors_enabled(stream) ? colorize_obj(text, accent()) : nb::str(text));
    }, nb::arg("out_text").none());
    qn::set_all(m, {"spinner", "ACCENT_COLOR", "colorize", "logo"});
}
