// quillon.tarvine.mementos: the base records of the saved state that travels
// with a running frame (its `__mementos__` local) so that a restart can put
// it back. The integrations' mementos do the real work; the bases only log.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::mementos {

namespace nb = nanobind;

// One INFO record: `prefix`, a space and the memento's name in the
// sanitiser's full-name form, between double quotes.
void log_step(nb::handle memento, const char *prefix);

// An awaitable that logs `prefix` for `memento` when it is awaited, and
// does nothing until then (the async memento's operations).
nb::object logged_awaitable(nb::handle memento, const char *prefix);

} // namespace quillon::tarvine::mementos
