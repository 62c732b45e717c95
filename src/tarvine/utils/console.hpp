// quillon.tarvine.utils.console: everything the runtime writes to the user's
// terminal outside logging.
#pragma once

#include <nanobind/nanobind.h>
#include <string>

namespace quillon::tarvine::utils::console {

namespace nb = nanobind;

struct Rgb {
    int r, g, b;
};
inline constexpr Rgb kAccent{255, 114, 0};

// `content` in the colour; the reset goes before trailing line breaks, so no
// line holds only the reset.
std::string colorize(const std::string &content, Rgb rgb);
// Whether text written to `stream` is coloured: FORCE_COLOR set forces it;
// otherwise only a terminal, with NO_COLOR unset and TERM not "dumb".
bool colors_enabled(nb::handle stream);
// A user-facing message, in red, on standard error.
void print_message(nb::handle text);
// The three-line banner with the product name and version.
std::string logo(const std::string &label, bool ascii_rule = false, bool colored = true);
// A line in the accent colour on standard output.
void print_text(nb::handle text);
// `text` and its end of line in one write to `stream`: the program's own
// output, from another thread, never lands inside the line. Nothing when
// the stream is None.
void write_line(nb::handle stream, nb::handle text);

// ---- over Python values, for the face

// colorize over Python values: each channel formatted as format(v, "") does.
nb::str colorize_obj(nb::handle content, nb::handle rgb);
// kAccent as a tuple.
nb::object accent();
// A UNIT test run captures messages through the current sys.stderr; every
// other run writes to the stream the interpreter started with, so messages
// reach the terminal while sys.stderr is replaced.
nb::object message_stream();
void hide_cursor();
void show_cursor();

// One `with spinner():` block: a stop event and the thread that draws.
struct Spinner {
    nb::object rgb;
    nb::object stop;
    nb::object thread;

    void enter();
    bool exit();
};

// The module, whose get_config and version are read on each use (tests
// replace get_config); set by the face.
void set_module(nb::handle module);

} // namespace quillon::tarvine::utils::console

// The older spelling, for callers not moved to quillon::tarvine yet.
namespace quillon {
namespace utils = tarvine::utils;
}
