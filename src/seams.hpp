// Every name the runtime looks up in the interpreter at the moment of use.
//
// Outside this header, C++ calls C++: one module reaches another through its
// header. A name is read here, on each use, only when something outside our
// C++ must be able to change what runs; each entry says who replaces it.
// Calls across the two extensions (which share no C++ link) are listed here
// too.
#pragma once

#include "qn/pyattr.hpp"

namespace quillon::seams {

namespace nb = nanobind;

// time.sleep: tests replace it to fast-forward waits; also keeps Ctrl-C
// reaching a sleeping runtime thread.
inline void sleep(double seconds) { qn::call_at_use("time", "sleep", seconds); }

// os._exit: tests replace it to see the status without ending the process.
inline void os_exit(nb::handle status) { qn::call_at_use("os", "_exit", status); }
inline void os_exit(int status) { qn::call_at_use("os", "_exit", status); }

// ---- diagnostics and settings

// consts.<name>: module values read at use; the test harness replaces
// usage_service_url, tests replace stage, many_watched_threshold and user_msg.
inline nb::object consts_value(const char *name) { return qn::attr_at_use("quillon.tarvine.consts", name); }

// sanitizing.sanitizer: tests swap the shared sanitizer object.
inline nb::object sanitizer() { return qn::attr_at_use("quillon.tarvine.sanitizing", "sanitizer"); }

// telemetry.LogEvent: tests hand the usage run their own event class.
inline nb::object log_event(nb::handle records) {
    return qn::call_at_use("quillon.tarvine.telemetry", "LogEvent", records);
}

// quillon.lib.environ.env: the outside package's settings object; tests set its fields.
inline nb::object env() { return qn::attr_at_use("quillon.lib.environ", "env"); }

// time.time: tests fake the clock of the log lines.
inline nb::object time_now() { return qn::call_at_use("time", "time"); }

// core_access.state: the Core accessor; tests register a Core of their own
// (the Core's module has no C++ header for it yet).
inline nb::object core_state() { return qn::attr_at_use("quillon.tarvine.core_access", "state"); }

} // namespace quillon::seams
