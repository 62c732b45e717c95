// quillon.tarvine.ide.events: the events the runtime sends to the IDE. Their
// Python faces are in base_py.cpp (the base) and common_py.cpp (the events
// of watching and of errors).
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::ide::events {

namespace nb = nanobind;

// An event's wire form is {"ID": <type_id>, **message_body()}; the type id
// and the body come from the Python class and instance, so subclasses only
// override message_body.
struct Event {
    virtual ~Event() = default;
};

struct WatchingPaths : Event {
    nb::object paths;
};
struct WatchingConcluded : Event {};
struct ClearErrors : Event {
    nb::object path;
};
// What one module update did, action by action.
struct ModuleUpdate : Event {
    nb::object path, actions;
};
// Line ranges of a file whose profile lines the IDE is to forget.
struct LineProfileClear : Event {
    nb::object path, ranges;
};
struct UserError : Event {
    nb::object exception;
};

// A new event of kind `E` (the events module must have been imported).
template <class E, class... Args>
nb::object make(Args &&...args) {
    return nb::type<E>()(std::forward<Args>(args)...);
}

} // namespace quillon::tarvine::ide::events
