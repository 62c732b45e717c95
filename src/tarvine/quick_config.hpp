// quillon.tarvine.quick_config: the run options the IDE chooses (at start-up
// through env.quick_config, later through its "QuickConfig" command) and the
// manager that hands each record to its listeners.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace quillon::tarvine::quick_config {

namespace nb = nanobind;

// Why `data` cannot be applied, or "" when it can. A record is checked whole
// before any listener sees it, so a bad one changes nothing.
std::string problem(nb::handle data);

struct QuickConfigManager {
    // Usually bound methods of services that reach back to the Core, which
    // owns the manager: the type lets the collector see through it.
    nb::list listeners;

    void add_listener(nb::handle listener);
    // Checks the record (ValueError when bad), then hands it to every
    // listener in order.
    void apply(nb::handle data);
    // Applies the start-up record of env.quick_config, if any.
    void setup();
};

} // namespace quillon::tarvine::quick_config
