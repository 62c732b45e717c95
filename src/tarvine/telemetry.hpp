// quillon.tarvine.telemetry: the usage-reporting user, its runs and the
// usage events.
//
// The user starts on an offline run that queues events (bounded, keeping the
// newest); once the run is registered with the usage service, from a
// background thread, the queue is handed to the registered run exactly once
// and the offline run forwards whatever reaches it later. A run that never
// registers keeps its bounded queue; one whose registration failed drops it.
// With the service's address at its placeholder nothing starts at all: no
// thread, no connection.
#pragma once

#include "qn/record.hpp"

namespace quillon::tarvine::telemetry {

namespace nb = nanobind;
namespace rec = qn::record;

// The state of the events, the runs and the user.
struct TelemetryKernel : rec::Kernel {
    // events; `timestamp` is made from `stamp_us` when first read, so that
    // making an event (the log batches flushed while the program starts)
    // costs a clock read and no datetime module
    long long stamp_us = 0;
    nb::object timestamp, log_records, path, target_module, actions, line, full_name, extension;
    // runs
    nb::object usage_endpoint, uuid, user_msg, user, queued_events, run_api;
    nb::object forward; // NoInternetRun: the registered run, once the queue went to it
    bool closed = false; // NoInternetRun: registration failed; nothing is kept
    // the user
    nb::object user_db, core, run_id, no_internet_run, internet_run;
    QN_KERNEL_MEMBERS(rec::Kernel, timestamp, log_records, path, target_module, actions, line, full_name, extension,
                      usage_endpoint, uuid, user_msg, user, queued_events, run_api, forward, user_db, core, run_id,
                      no_internet_run, internet_run)
};

// `user.run`, in C++ when `user` is ours.
nb::object run_of(nb::handle user);
// The `run` property of our User.
nb::object run_property(nb::handle user);
// `run.send_event(event)`.
void send_event(nb::handle run, nb::handle event);

// Aware UTC now, for the events' timestamps.
nb::object utc_now();

// The service's message as the user may see it: printable text and line
// breaks only (no terminal escapes or control characters), at most
// kMaxMessage characters.
inline constexpr size_t kMaxMessage = 2000;
std::string plain_message(const std::string &text);

// The slot of the events' timestamp field.
const rec::Slot *timestamp_slot();

// The members of the family.
void event_post_init(nb::handle self);
void no_internet_run_post_init(nb::handle self);
void no_internet_send_event(nb::handle self, nb::handle event);
void internet_run_post_init(nb::handle self);
void internet_send_event(nb::handle self, nb::handle event);
void send_logs(nb::handle self, nb::handle event);
void send_reload(nb::handle self, nb::handle event);
void send_user_error(nb::handle self, nb::handle event);
void send_frame_error(nb::handle self, nb::handle event);
void send_extension_use(nb::handle self, nb::handle event);
void user_post_init(nb::handle self);
nb::object user_get_machine(nb::handle self);
void user_create_run(nb::handle self);
void user_start_run_creation(nb::handle self);
nb::object get_installed_packages();
void run_in_thread(nb::handle target, bool daemon);
// The body of a report thread, and `target()` with its Exception swallowed.
void report(nb::handle run, nb::handle event);
void guarded_call(nb::handle target);

struct Classes {
    nb::handle log_event, reload_event, user_error, frame_error_event, extension_use, no_internet_run,
        internet_run, user; // kept by the module
};
void set_classes(Classes classes);
// The classes, the module made first when it is not yet.
const Classes &loaded_classes();
// The module's report and guarded thread bodies (`_report`, `_guarded`).
struct ThreadBodies {
    nb::handle report, guarded; // kept by the module
};
void set_thread_bodies(ThreadBodies bodies);

} // namespace quillon::tarvine::telemetry
