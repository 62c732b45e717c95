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

} // namespace quillon::tarvine::utils::console

// The older spelling, for callers not moved to quillon::tarvine yet.
namespace quillon {
namespace utils = tarvine::utils;
}
