// quillon.tarvine.sanitizing: pseudonyms for the user's names and paths, and
// placeholders for the machine's folders, before anything leaves the process.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::diagnostics::sanitizing {

namespace nb = nanobind;

class Sanitizer {
public:
    Sanitizer() = default;

    // Each returns the result text, or "<sanitize_fail>" when the work failed
    // (outside the runtime's own test runs, where the failure propagates).
    nb::object name(nb::handle name);
    nb::object full_name(nb::handle full_name);
    nb::object path(nb::handle path);
    nb::object subject(nb::handle obj);
    nb::object action(nb::handle action);
    nb::object actions(nb::handle actions);
    nb::object text(nb::handle text);
    void reset() { PyDict_Clear(mapping.ptr()); }

    nb::dict mapping;

    // The work of `name`, without the guard.
    nb::object alias(nb::handle name);
};

// The module's one `sanitizer` (imports the module on first use).
Sanitizer &sanitizer();

} // namespace quillon::diagnostics::sanitizing
