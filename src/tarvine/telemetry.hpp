// quillon.tarvine.telemetry: the usage-reporting user, its runs and the usage
// events. No run is registered with the service yet: the run stays the
// offline one, which keeps the latest of what it is given and sends nothing,
// so reporting never delays the program or its exit, nor grows with it.
#pragma once

#include "tarvine/services.hpp"

namespace quillon::tarvine::telemetry {

namespace nb = nanobind;

// The offline run. It stands in for the registered run until the service
// registers this one, which no run of this release does; so what it keeps is
// bounded as the registered run's traffic is, and older events are dropped:
// the latest log records up to one full batch of the log buffer
// (log_settings.max_buffer_capacity), the newest log event whatever its
// size, and as many events of the other kinds.
struct Run {
    nb::object events = nb::list();
    bool registered = false;

    void send_event(nb::handle event);
};

struct User {
    nb::object usage_endpoint, user_db, core, run;
};

struct ReloadEvent {
    nb::object actions, path, target_module, created;
};

struct UserError {
    nb::object path, target_module, line, created;
};

// One batch of the runtime's log records, as the log buffer hands it over.
struct LogEvent {
    nb::object log_records, created;
};

// `run.send_event(event)`, in C++ when `run` is our own Run.
void send_event(nb::handle run, nb::handle event);

// Aware UTC now, for the events' `created`.
nb::object utc_now();

} // namespace quillon::tarvine::telemetry

namespace quillon::tarvine::services {
using namespace telemetry;
template <> inline const Table<Run> members<Run> = {{"events", &Run::events}};
template <> inline const Table<User> members<User> = {
    {"usage_endpoint", &User::usage_endpoint, Init::keyword},
    {"user_db", &User::user_db, Init::keyword},
    {"core", &User::core, Init::keyword},
    {"run", &User::run},
};
template <> inline const Table<ReloadEvent> members<ReloadEvent> = {
    {"actions", &ReloadEvent::actions, Init::positional},
    {"path", &ReloadEvent::path, Init::positional},
    {"target_module", &ReloadEvent::target_module, Init::positional},
    {"created", &ReloadEvent::created},
};
template <> inline const Table<UserError> members<UserError> = {
    {"path", &UserError::path, Init::positional},
    {"target_module", &UserError::target_module, Init::positional},
    {"line", &UserError::line, Init::positional},
    {"created", &UserError::created},
};
template <> inline const Table<LogEvent> members<LogEvent> = {
    {"log_records", &LogEvent::log_records, Init::positional},
    {"created", &LogEvent::created},
};
} // namespace quillon::tarvine::services
