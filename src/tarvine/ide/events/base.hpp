// quillon.tarvine.ide.events.base: the base of every IDE event.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::ide::events {

namespace nb = nanobind;

// An event's wire form is {"ID": <type_id>, **message_body()}; the type id
// and the body come from the Python class and instance, so subclasses only
// override message_body.
struct Event {
    virtual ~Event() = default;
};

} // namespace quillon::ide::events
