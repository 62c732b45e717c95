/*
 * Writes coloured messages, a banner and an animated spinner to the terminal. The message printers
 * look up their stream in sys on each call, ask colors_enabled whether it should get escape
 * sequences, and then write through qn::io. The spinner draws from its own thread between enter
 * and exit, with a stop event as the only signal between the two sides. set_module has to run
 * before message_stream or print_message, which read the configuration through the stored module,
 * while logo can do without it.
 */
#include "tarvine/utils/console.hpp"

#include "qn/pylib.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"
#include "seams.hpp"
#include "tarvine/utils/thread.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace quillon::tarvine::utils::console {

namespace {

nb::handle g_module; // kept for the life of the process

// sys.<name> as it is now (None when unset).
nb::object sys_stream(const char *name) {
    PyObject *stream = PySys_GetObject(name); // borrowed
    // The new reference keeps the stream alive while the caller writes, even if sys.<name> is
    // reassigned meanwhile.
    return stream ? nb::borrow(stream) : nb::none();
}

// Each row holds the two code points of one frame, so an entry must fit in 16 bits. spinner_body
// walks the 56 rows in order and then starts again.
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

} // namespace

// Works on Python text, with rgb as anything indexable by 0 to 2. For "hi\n" and (255, 0, 0) the
// body is the colour prefix plus "hi\n"; the backward scan stops after "hi", and the reset is put
// between "hi" and the line break.
nb::str colorize_obj(nb::handle content, nb::handle rgb) {
    nb::object seq = nb::borrow(rgb);
    nb::str head = nb::str("\x1b[38;2;{};{};{}m").format(format_text(seq[0]), format_text(seq[1]),
                                                        format_text(seq[2]));
    nb::str body = concat(head, content);
    // The reset goes before trailing line breaks.
    Py_ssize_t n = PyUnicode_GET_LENGTH(body.ptr()), end = n;
    while (end > 0 && PyUnicode_READ_CHAR(body.ptr(), end - 1) == '\n') --end;
    // Empty content also ends here, because the prefix closes with "m" and the scan cannot go past
    // it.
    if (end == n) return concat(body, nb::str("\x1b[0m"));
    nb::object text = nb::steal(PyUnicode_Substring(body.ptr(), 0, end));
    nb::object breaks = nb::steal(PyUnicode_Substring(body.ptr(), end, n));
    if (!text || !breaks) throw nb::python_error();
    return concat(concat(text, nb::str("\x1b[0m")), breaks);
}

namespace {

// Text for `stream`: coloured only where colours are wanted.
nb::str colorize_for(nb::handle stream, nb::handle content, nb::handle rgb) {
    if (colors_enabled(stream)) return colorize_obj(content, rgb);
    // Joining to an empty string applies the same type check as the coloured path, so non-text
    // content raises TypeError either way.
    return concat(nb::str(""), content);
}

// A variable set to the empty string counts as unset, so an empty NO_COLOR does not turn colours
// off.
bool env_set(const char *name) {
    const char *v = std::getenv(name);
    return v && *v;
}

} // namespace

nb::object accent() { return nb::make_tuple(kAccent.r, kAccent.g, kAccent.b); }

namespace {

// The get_config this module bound at its import, looked up on the module.
nb::object get_config() { return g_module.attr("get_config")(); }

} // namespace

nb::object message_stream() {
    // TestType.UNIT is the text "unit".
    bool unit = get_config().attr("test_type").equal(nb::str("unit"));
    // sys.__stderr__ is untouched by swaps of sys.stderr, so messages still get out inside a
    // redirected block; unit tests get the replaceable stream instead.
    return sys_stream(unit ? "stderr" : "__stderr__");
}

void write_stdout(nb::handle text) {
    nb::object out = sys_stream("stdout");
    qn::io::write(out, text);
    // Cursor sequences and spinner frames carry no line break, so a line-buffered stream could
    // hold them back without this flush.
    qn::io::flush(out);
}

void hide_cursor() { write_stdout(nb::str("\x1b[?25l")); }
void show_cursor() { write_stdout(nb::str("\x1b[?25h")); }

namespace {

// Body of the spinner thread. The frames are built once, before the cursor is hidden, so a failure
// there leaves the terminal as it was.
void spinner_body(nb::handle stop, nb::handle rgb) {
    nb::list frames;
    for (auto &f : kFrames) {
        Py_UCS4 chars[2] = {f[0], f[1]};
        frames.append(nb::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars, 2)));
    }
    hide_cursor();
    try {
        while (!qn::threading::is_set(stop)) {
            for (nb::handle frame : frames) {
                nb::str text = concat(nb::str("\r"), frame);
                write_stdout(colorize_obj(text, rgb));
                // Checking after every frame means a stop waits for at most one sleep, not the
                // rest of the cycle. The break leaves only the inner loop; the outer condition
                // then ends the drawing.
                if (qn::threading::is_set(stop)) break;
                seams::sleep(0.1);
            }
        }
        // This only moves to the start of the line; the last frame stays visible until something
        // overwrites it.
        write_stdout(nb::str("\r"));
    } catch (nb::python_error &) {
        // The cursor must come back even when drawing failed.
        try {
            show_cursor();
        } catch (nb::python_error &) {
        }
        // A second failure from show_cursor was swallowed above, so what propagates is the
        // original drawing error.
        throw;
    }
    show_cursor();
}

} // namespace

void Spinner::enter() {
    stop = qn::threading::make_event();
    // The lambda holds its own copies of stop and rgb, so the running thread does not read the
    // Spinner's fields.
    nb::object body = nb::cpp_function(
        [stop = stop, rgb = rgb] { spinner_body(stop, rgb); }, nb::name("spinner_body"));
    thread = utils::thread::runtime_thread_class()(nb::arg("target").none() = body,
                                                  nb::arg("name").none() = "spinner");
    qn::threading::start(thread);
}

bool Spinner::exit() {
    // The event must be set before the join: the body loops until it sees it, and the join would
    // otherwise keep waiting.
    if (!stop.is_none()) qn::threading::set(stop);
    if (!thread.is_none()) qn::threading::join(thread);
    return false;
}

// release gives up ownership without dropping the reference, so no destructor touches the module
// at process exit.
void set_module(nb::handle module) { g_module = nb::borrow(module).release(); }

std::string colorize(const std::string &content, Rgb rgb) {
    size_t end = content.find_last_not_of('\n');
    // For "ab\n" the last other character is at index 1, so end is 2. Empty or all-newline content
    // gives 0, and any breaks then follow the reset.
    end = end == std::string::npos ? 0 : end + 1;
    return "\x1b[38;2;" + std::to_string(rgb.r) + ";" + std::to_string(rgb.g) + ";" +
           std::to_string(rgb.b) + "m" + content.substr(0, end) + "\x1b[0m" + content.substr(end);
}

bool colors_enabled(nb::handle stream) {
    // Tested first, so it outranks NO_COLOR, a dumb terminal and even a missing stream.
    if (env_set("FORCE_COLOR")) return true;
    if (env_set("NO_COLOR")) return false;
    const char *term = std::getenv("TERM");
    if (term && std::string_view(term) == "dumb") return false;
    if (!stream.is_valid() || stream.is_none()) return false;
    try {
        return qn::io::isatty(stream);
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        return false; // a stream that cannot tell is no terminal
    }
}

void print_message(nb::handle text) {
    nb::object stream = message_stream();
    nb::str line = colorize_for(stream, text, nb::make_tuple(255, 0, 0));
    // The line break is added after colouring, so it falls outside the coloured part.
    qn::io::write(stream, concat(line, nb::str("\n")));
    qn::io::flush(stream);
}

std::string logo(const std::string &label, bool ascii_rule, bool colored) {
    // The version the module bound at its import.
    nb::object version = g_module ? g_module.attr("version") : seams::runtime_version();
    std::string title = "Quillon" + (label.empty() ? "" : " " + label) + " " + nb::str(version).c_str();
    // Counts characters rather than UTF-8 bytes, so the rule matches a title with a non-ASCII
    // label. "Quillon dev 1.2" gives 15 marks.
    size_t chars = nb::len(nb::str(title.c_str()));
    std::string rule;
    for (size_t i = 0; i < chars; ++i) rule += ascii_rule ? "=" : "\u25A0";
    std::string banner = rule + "\n" + title + "\n" + rule;
    return colored ? colorize(banner, kAccent) : banner;
}

// Accepts any object by way of str(), does nothing without a stream, and leaves flushing to the
// caller.
void write_line(nb::handle stream, nb::handle text) {
    if (!stream.is_valid() || stream.is_none()) return;
    nb::object line = nb::steal(PyUnicode_Concat(nb::str(text).ptr(), nb::str("\n").ptr()));
    if (!line.is_valid()) throw nb::python_error();
    qn::io::write(stream, line);
}

void print_text(nb::handle text) {
    nb::object stream = sys_stream("stdout");
    // The text is coloured before write_line tests the stream, so non-text input raises TypeError
    // even when stdout is None.
    write_line(stream, colorize_for(stream, text, accent()));
}

} // namespace quillon::tarvine::utils::console
