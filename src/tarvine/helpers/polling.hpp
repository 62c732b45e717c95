// quillon.tarvine.helpers.common: bounded polling (retry, wait_for).
// Named polling.hpp: quillon.tarvine.utils.common has the common.hpp.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::helpers::common {

namespace nb = nanobind;

// Keeps the module (its `_sleep` is read at each sleep); called by the face.
void init(nb::handle module);

// Calls `condition` up to `tries` times with `delay` seconds of sleep after
// each failed check; see the module for the exact rules. Null handles take
// the defaults (a condition that holds, no timeout callback, no action).
nb::object retry(long tries, nb::handle delay, nb::handle condition = nb::handle(),
                 nb::handle on_timeout = nb::handle(), nb::handle action = nb::handle(),
                 bool raise_timeout = false);

// Polls `condition` every `check_interval` seconds within `timeout` seconds.
bool wait_for(nb::handle condition, nb::handle check_interval, nb::handle timeout,
              bool raise_on_timeout = true);

} // namespace quillon::tarvine::helpers::common

// The older spelling, for callers not moved to quillon::tarvine yet.
namespace quillon {
namespace helpers = tarvine::helpers;
}
