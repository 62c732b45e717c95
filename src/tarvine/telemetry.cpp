/*
 * Gathers usage events of the runtime and posts them to the usage service without holding up the
 * caller. A user object starts with an offline run that queues a bounded number of events while a
 * thread posts the run record. Once the service has answered, a registered run takes over: it gets
 * the queued events in order, and the offline run forwards whatever still reaches it. The
 * registered run checks an event's type, then hands it to a thread, where `report` picks the
 * sender that builds and posts the record. Exceptions on those threads end in `swallowing`.
 */
#include "tarvine/telemetry.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/runtime_config.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/user_db.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/console.hpp"
#include "tarvine/utils/hashing.hpp"
#include "tarvine/utils/path.hpp"
#include "tarvine/utils/platform_info.hpp"
#include "tarvine/utils/thread.hpp"
#include "tarvine/web_services/usage_api/api.hpp"
#include "tarvine/web_services/usage_api/records.hpp"
#include "tarvine/web_services/usage_api/utils.hpp"
#include "tarvine/web_services/web_client.hpp"

#include "qn/pylib.hpp"
#include "qn/exceptions.hpp"
#include "qn/library_calls.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "qn/values.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>
#include <fstream>
#include <string>
#include <vector>

namespace quillon::tarvine::telemetry {

namespace {

// Shared by the whole file and filled through set_classes. Events are told apart by identity with
// these classes, so a subclass of an event class does not count as that event.
Classes g_classes;
namespace ua = web_services::usage_api;

const log_manager::ModuleLogger &logger() { return log_manager::module_logger(modules::tarvine_telemetry); }

TelemetryKernel &kernel(nb::handle self) { return rec::kernel_of<TelemetryKernel>(self, "usage object"); }

nb::object library(const char *name) { return web_services::web_client::library(name); }

bool is_type(nb::handle obj, nb::handle cls) {
    return reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == cls.ptr();
}

// A value of the machine or the run that could not be read: the record
// still goes out, with this in its place.
template <typename F>
nb::object guarded(F &&read, nb::object fallback) {
    try {
        return read();
    } catch (nb::python_error &e) {
        // Only ordinary exceptions turn into the fallback. Anything else, such as a
        // KeyboardInterrupt, goes on to the caller.
        if (!qn::is_exception(e)) throw;
        return fallback;
    }
}

// The truth of a count setting (sub_process may be a bool or a number).
long count_of(nb::handle value) {
    if (!value.is_valid() || value.is_none()) return 0;
    // Tested before the integer case because a Python bool is also an int. Null and None give 0,
    // True gives 1, an int gives its own value, and other objects give 1 or 0 by their truth.
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True ? 1 : 0;
    if (PyLong_Check(value.ptr())) return PyLong_AsLong(value.ptr());
    return qn::truthy(value) ? 1 : 0;
}

// Reads from the type, not the instance, so a value set on the object itself is not seen. A
// missing attribute gives None, which count_of takes as 0.
nb::object user_class_attr(nb::handle user, const char *name) {
    return nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(user.ptr()))), name, nb::none());
}

// The offline bound: the newest events that fit, in order (the latest log
// records up to one full batch of the log buffer, the newest log event
// whatever its size, and as many events of the other kinds). Touches only
// the list and the kernels: no Python code runs, so the GIL makes it one
// step against the hand-over.
void keep_newest(nb::handle events, Py_ssize_t limit) {
    Py_ssize_t records = 0, others = 0, kept = 0, n = PyList_GET_SIZE(events.ptr());
    std::vector<bool> keep(static_cast<size_t>(n));
    bool newest_log = true, logs_full = false;
    // Walks from newest to oldest so that the limit cuts off the old end. Only marks are set here;
    // the list is rebuilt afterwards in its old order.
    for (Py_ssize_t i = n - 1; i >= 0; --i) {
        nb::handle e = PyList_GET_ITEM(events.ptr(), i); // borrowed
        TelemetryKernel *k = rec::kernel<TelemetryKernel>(e);
        bool fits;
        if (k && k->log_records.is_valid() && PyList_Check(k->log_records.ptr())) {
            Py_ssize_t size = PyList_GET_SIZE(k->log_records.ptr());
            // Log events are bounded by the records they hold, not by their number. With limit 50
            // and sizes 20, 20, 20, 5 from the newest back, two are kept (40), the third would
            // make 60 and sets logs_full, and the 5 goes too although it would fit. What stays is
            // thus an unbroken run of the latest logs. A newest event of 60 is kept alone.
            fits = newest_log || (!logs_full && records + size <= limit);
            if (fits) records += size;
            else logs_full = true;
            newest_log = false;
        } else {
            // Every other kind shares one separate count, so a flood of log records cannot push
            // out reloads or errors, nor the other way round.
            fits = others < limit;
            if (fits) ++others;
        }
        keep[static_cast<size_t>(i)] = fits;
        kept += fits;
    }
    if (kept == n) return;
    nb::list left;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (keep[static_cast<size_t>(i)]) left.append(nb::handle(PyList_GET_ITEM(events.ptr(), i)));
    // Replaces the contents in place, so the kernel's reference to its queue stays good.
    if (PyList_SetSlice(events.ptr(), 0, n, left.ptr()) < 0) throw nb::python_error();
}

// The offline run gives up its queue: what it holds is returned, and from
// now on it forwards to `to` (or, with `to` null, keeps nothing). One step
// under the GIL, so no event is kept twice or lost in between.
nb::list close_offline(TelemetryKernel &offline, nb::handle to) {
    nb::list taken;
    nb::handle queue = offline.queued_events;
    Py_ssize_t n = PyList_GET_SIZE(queue.ptr());
    // The new list takes its own references before the queue is emptied, so the events outlive the
    // clearing below.
    for (Py_ssize_t i = 0; i < n; ++i) taken.append(nb::handle(PyList_GET_ITEM(queue.ptr(), i)));
    if (PyList_SetSlice(queue.ptr(), 0, n, nullptr) < 0) throw nb::python_error();
    // `forward` and `closed` are the two end states, and no_internet_send_event tests them in this
    // order before it queues anything.
    if (to.is_valid()) offline.forward = nb::borrow(to);
    else offline.closed = true;
    return taken;
}

void report_failure(nb::python_error &e) {
    nb::object exc = qn::take_exception(e);
    if (runtime_config::debug()) errors::print_user_traceback(exc);
}

// `work()` with every Exception ending here (its traceback shown only with
// the debug setting on).
template <typename F>
bool swallowing(F &&work) {
    // The result tells the caller whether `work` ran to its end. user_start_run_creation needs it
    // to decide if the offline queue can still be of use.
    try {
        work();
        return true;
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        report_failure(e);
        return false;
    }
}

// A run's sender: the builder's member in C++ while the run's class does
// not override it, the override otherwise.
using Sender = qn::record::Override<void(nb::handle, nb::handle)>;
Sender g_send_event("send_event"), g_send_logs("send_logs"), g_send_reload("send_reload"),
    g_send_user_error("send_user_error"), g_send_frame_error("send_frame_error"),
    g_send_extension_use("send_extension_use");

void send_with(Sender &sender, nb::handle run, nb::handle event) {
    // A null `direct` means the run's class has its own method of that name, which is then called
    // through Python. The method's result is dropped in both cases.
    if (auto *direct = sender.direct(run)) return direct(run, event);
    PyObject *r = PyObject_CallMethodOneArg(run.ptr(), sender.name(), event.ptr()); // new reference
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

} // namespace

// The report task of one event: `InternetRun.<sender>(event)`.
void report(nb::handle run, nb::handle event) {
    // Runs on the reporting thread, or on the registration thread for queued events. The last
    // branch takes any type that is not one of the four before it, so callers check with
    // `reportable` first.
    swallowing([&] {
        nb::handle type = reinterpret_cast<PyObject *>(Py_TYPE(event.ptr()));
        if (type.is(g_classes.log_event)) send_with(g_send_logs, run, event);
        else if (type.is(g_classes.reload_event)) send_with(g_send_reload, run, event);
        else if (type.is(g_classes.user_error)) send_with(g_send_user_error, run, event);
        else if (type.is(g_classes.frame_error_event)) send_with(g_send_frame_error, run, event);
        else send_with(g_send_extension_use, run, event);
    });
}

// The thread body that run_in_thread wraps around a target, so that an exception of the target
// ends here and not in the thread's own handling.
void guarded_call(nb::handle target) {
    swallowing([&] { target(); });
}

namespace {

// Must accept the same classes that `report` tells apart: a type added there but not here is
// refused before it reaches its sender.
bool reportable(nb::handle event) {
    for (nb::handle cls : {g_classes.log_event, g_classes.reload_event, g_classes.user_error,
                           g_classes.frame_error_event, g_classes.extension_use})
        if (is_type(event, cls)) return true;
    return false;
}

ThreadBodies g_bodies;

// Asks for the telemetry module when the Python-callable form of `report` is not set yet, then
// reads g_bodies again.
nb::object report_function() {
    if (!g_bodies.report.is_valid()) seams::own_module(modules::tarvine_telemetry);
    return nb::borrow(g_bodies.report);
}

// Passes the values by keyword to the record class of that name, so the keys must match its field
// names. An exception raised by the class goes to the caller.
nb::object make_record(const char *name, std::initializer_list<std::pair<const char *, nb::object>> values) {
    nb::dict kwargs;
    for (auto &[key, value] : values) kwargs[key] = value;
    PyObject *r = PyObject_Call(ua::records::record_class(name).ptr(), nb::tuple().ptr(), kwargs.ptr()); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object text_of(nb::handle value) {
    PyObject *s = PyObject_Str(value.ptr()); // new reference
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

// A traceback as the usage service may see it: where it went, never what
// the error said. Only the frame lines stay, with path and name sanitised.
nb::object sanitised_traceback(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return nb::str("");
    std::string in = nb::cast<std::string>(text), out;
    size_t pos = 0;
    while (pos < in.size()) {
        size_t end = in.find('\n', pos);
        std::string line = in.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Moved on before any `continue` below, so a skipped line cannot stall the loop. A last
        // line without a newline ends it.
        pos = end == std::string::npos ? in.size() : end + 1;
        const std::string head = "  File ";
        if (line.rfind(head, 0) != 0) continue;
        size_t q1 = line.find_first_of("\"'", head.size());
        if (q1 == std::string::npos) continue;
        char quote = line[q1];
        // The closing quote must be the same character as the opening one, so a path that contains
        // the other kind is read whole.
        size_t q2 = line.find(quote, q1 + 1);
        // Searched from the end of the line, because the path itself may contain the same text;
        // the line number is searched only after the closing quote for the same reason.
        size_t in_at = line.rfind(", in ");
        size_t line_at = line.find(", line ", q2 == std::string::npos ? 0 : q2);
        if (q2 == std::string::npos || in_at == std::string::npos || line_at == std::string::npos) continue;
        std::string file = line.substr(q1 + 1, q2 - q1 - 1);
        // The offsets are the lengths of the separators: 7 for ", line " and 5 for ", in ".
        std::string number = line.substr(line_at + 7, in_at - line_at - 7);
        std::string name = line.substr(in_at + 5);
        // A number with anything but digits means the line was not a frame line after all, and it
        // is dropped.
        if (number.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string sane_file = nb::cast<std::string>(nb::str(sanitizing::path_of(nb::str(file.c_str()))));
        std::string sane_name =
            nb::cast<std::string>(nb::str(sanitizing::full_name_of(nb::str(name.c_str(), name.size()))));
        out += "  File '" + sane_file + "', line " + number + ", in " + sane_name + "\n";
    }
    return nb::str(out.c_str(), out.size());
}

nb::object sanitised_data(nb::handle data) {
    if (!PyDict_Check(data.ptr())) return nb::borrow(data);
    PyObject *tb = PyDict_GetItemString(data.ptr(), "traceback"); // borrowed
    if (!tb) return nb::borrow(data);
    // The log record still owns the original dict, so the traceback is replaced in a shallow copy.
    // Data without a traceback, or that is not a dict, is passed on as it is.
    nb::dict copy = nb::borrow<nb::dict>(qn::checked_new(PyDict_Copy(data.ptr())));
    copy["traceback"] = sanitised_traceback(tb);
    return copy;
}

// getpass.getuser(): the first of LOGNAME, USER, LNAME and USERNAME that is
// set and not empty, else the password database's name of our uid.
nb::str login_name() {
    for (const char *name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
        const char *value = std::getenv(name);
        if (value && *value) return nb::borrow<nb::str>(qn::checked_new(PyUnicode_DecodeFSDefault(value)));
    }
    std::vector<char> buffer(1024);
    struct passwd entry, *found = nullptr;
    uid_t uid = ::getuid();
    int err;
    // ERANGE means the buffer was too small for the entry, so it doubles from 1024 to 2048 and so
    // on until the call ends in another way.
    while ((err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // getpwuid_r reports an unknown uid as success with a null result, hence the separate test
    // before the error code.
    if (err == 0 && !found) {
        PyErr_Format(PyExc_KeyError, "getpwuid(): uid not found: %lu", static_cast<unsigned long>(uid));
        throw nb::python_error();
    }
    if (err != 0) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    // pw_name points into `buffer`, so it has to be decoded before this function returns.
    return nb::borrow<nb::str>(qn::checked_new(PyUnicode_DecodeFSDefault(entry.pw_name)));
}

// The length is that of a Python string, counted in characters and not bytes, so send_logs can use
// it to slice a record's pathname.
nb::object package_folder_length() {
    nb::object file = nb::steal(PyModule_GetFilenameObject(seams::own_module(modules::tarvine_root).ptr())); // new reference
    if (!file.is_valid()) throw nb::python_error();
    nb::object folder = qn::os_path::dirname(file);
    return nb::int_(nb::len(folder));
}

} // namespace

void set_classes(Classes classes) { g_classes = classes; }

void set_thread_bodies(ThreadBodies bodies) { g_bodies = bodies; }

// Asks for the telemetry module first if the classes are not set yet, so a C++ caller need not
// have imported it.
const Classes &loaded_classes() {
    if (!g_classes.user.is_valid()) seams::own_module(modules::tarvine_telemetry);
    return g_classes;
}

nb::object utc_now() { return qn::datetime::utc_now(); }

// Reduces a text to what can be printed without steering the terminal: escape sequences and
// control characters go, newlines stay. At most kMaxMessage characters are read from it, so the
// result is never longer than that.
std::string plain_message(const std::string &text) {
    std::string out;
    size_t i = 0, count = 0;
    auto utf8_length = [](unsigned char c) { return c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0; };
    while (i < text.size() && count < kMaxMessage) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0x1b) {
            // An escape sequence: ESC [ ... final byte, ESC ] ... BEL/ST, or ESC and one byte.
            ++i;
            if (i < text.size() && text[i] == '[') {
                // Skips to the final byte, which lies between 0x40 and 0x7e, and then past it. In
                // ESC [ 3 1 m H i the digits are below 0x40, `m` ends the sequence and "Hi" is
                // left.
                ++i;
                while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
                ++i;
            } else if (i < text.size() && text[i] == ']') {
                while (i < text.size() && text[i] != '\x07' && !(text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\')) ++i;
                // ST is two bytes, ESC and a backslash, while BEL is one. Without a terminator `i`
                // is already at the end, and the rest of the text is dropped with the sequence.
                i += (i < text.size() && text[i] == '\x1b') ? 2 : 1;
            } else {
                ++i;
            }
            continue;
        }
        int len = utf8_length(c);
        // A byte that cannot start a character, or a character cut off by the end of the text, is
        // skipped one byte at a time and does not count towards the limit.
        if (len == 0 || i + len > text.size()) {
            ++i;
            continue;
        }
        if (len == 1) {
            // A tab becomes one space. Other control characters, carriage return and DEL among
            // them, leave nothing behind.
            if (c == '\n' || (c >= 0x20 && c != 0x7f)) out += static_cast<char>(c);
            else if (c == '\t') out += ' ';
            ++i;
        } else {
            // C1 controls (U+0080 to U+009F) steer terminals too.
            bool c1 = len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
            if (!c1) out.append(text, i, len);
            i += len;
        }
        // Counts characters and not bytes, so the cut cannot fall inside one. Dropped control
        // characters count as well; escape sequences do not, as they leave the loop body earlier.
        ++count;
    }
    return out;
}

// The registered run wins as soon as it is set. Until then a null, None or false value leads to
// the offline run, so callers have a run to send to from the start.
nb::object run_property(nb::handle user) {
    TelemetryKernel &k = kernel(user);
    if (k.internet_run.is_valid() && !k.internet_run.is_none() && qn::truthy(k.internet_run)) return k.internet_run;
    return k.no_internet_run;
}

nb::object run_of(nb::handle user) {
    // The shortcut holds only for the exact user class. A subclass may define its own `run`, so it
    // is asked through the attribute.
    if (is_type(user, g_classes.user)) return run_property(user);
    return user.attr("run");
}

// Goes through the override check, so a run class with its own `send_event` is respected by C++
// callers too.
void send_event(nb::handle run, nb::handle event) { send_with(g_send_event, run, event); }

// ---- events

void event_post_init(nb::handle self) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Taken when the event is made, so waiting in a queue or a thread does not shift its time.
    // Only an integer is stored; 5 s and 1500 ns become 5000001 microseconds.
    kernel(self).stamp_us = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Serves `timestamp` lazily: the datetime is built from stamp_us on first read and then kept. The
// slot is a function static, so the returned pointer stays valid for the life of the process.
const rec::Slot *timestamp_slot() {
    static const rec::Slot slot{
        [](rec::Kernel *base, PyObject *) -> PyObject * {
            auto *k = dynamic_cast<TelemetryKernel *>(base);
            try {
                if (!k->timestamp.is_valid() || k->timestamp.is_none()) {
                    k->timestamp = qn::datetime::utc_from_epoch_us(k->stamp_us);
                }
                return k->timestamp.inc_ref().ptr();
            } catch (nb::python_error &e) {
                // The getter is called through a C function pointer, so the error goes back as the
                // Python error state and a null result, not as a C++ exception.
                e.restore();
                return nullptr;
            }
        },
        [](rec::Kernel *base, PyObject *, PyObject *value) -> int {
            auto *k = dynamic_cast<TelemetryKernel *>(base);
            // Deleting the attribute passes null here and empties the field, so the next read
            // builds it again from stamp_us.
            k->timestamp = value ? nb::borrow(value) : nb::object();
            return 0;
        },
        [](const rec::Kernel *k) { return dynamic_cast<const TelemetryKernel *>(k) != nullptr; }};
    return &slot;
}

// ---- the offline run

void no_internet_run_post_init(nb::handle self) {
    TelemetryKernel &k = kernel(self);
    // A placeholder that is not a UUID; the id under which the run gets registered is the user's
    // run_id.
    k.uuid = nb::str("<no_uuid>");
    k.user_msg = nb::none();
    logger().info("Creating NoInternetRun");
}

void no_internet_send_event(nb::handle self, nb::handle event) {
    TelemetryKernel &k = kernel(self);
    Py_ssize_t limit = 50;
    // Read before the state of the run is looked at, since reading a setting may run Python code
    // and let another thread switch the run meanwhile. If the setting cannot be read, the bound
    // stays 50.
    swallowing([&] { limit = nb::cast<Py_ssize_t>(runtime_config::value("log_settings", "max_buffer_capacity")); });
    // From here to the append no Python code runs.
    if (k.forward.is_valid()) {
        // Holds its own reference for the call, which may run Python code and let other threads
        // in.
        nb::object to = k.forward;
        send_event(to, event);
        return;
    }
    if (k.closed) return;
    if (PyList_Append(k.queued_events.ptr(), event.ptr()) < 0) throw nb::python_error();
    // Trimmed after each append, so the queue exceeds its bounds by no more than the event just
    // added.
    keep_newest(k.queued_events, limit);
}

// ---- the registered run

void internet_run_post_init(nb::handle self) {
    TelemetryKernel &k = kernel(self);
    logger().info("Creating Internet Run");
    nb::object user_id = kernel(k.user).uuid;
    // The address is built once, from the user's uuid as it is now, so the user must have its id
    // before this run is created.
    k.run_api = ua::api::run_endpoint_of(ua::api::user_endpoint_of(k.usage_endpoint, user_id), k.uuid);
    if (k.user_msg.is_valid() && !k.user_msg.is_none() && PyUnicode_Check(k.user_msg.ptr()) &&
        PyUnicode_GetLength(k.user_msg.ptr()) > 0) {
        // The text comes from the service's reply, so it is reduced to plain characters before it
        // reaches the log or the console.
        std::string text = plain_message(nb::cast<std::string>(k.user_msg));
        nb::str shown(text.c_str(), text.size());
        logger().info(nb::str("Printing msg: ") + shown);
        utils::console::print_text(nb::str("\n") + shown);
    }
}

void internet_send_event(nb::handle self, nb::handle event) {
    // Checked on the caller's thread, so a wrong type raises where the event was sent. Failures
    // while posting stay on the reporting thread.
    if (!reportable(event))
        qn::raise<qn::ValueError>("Unknown event type " +
                                  nb::cast<std::string>(nb::str(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(event.ptr()))))));
    nb::object task = qn::bind_args(report_function(), nb::make_tuple(self, event));
    run_in_thread(task, true);
}

void send_reload(nb::handle self, nb::handle event) {
    TelemetryKernel &e = kernel(event);
    // The timestamp is read as an attribute, which triggers its lazy building, while the other
    // fields come straight from the kernel. The path is turned into text for the record.
    nb::object payload = make_record("ReloadRecord", {{"datetime", nb::getattr(event, "timestamp")}, {"actions", e.actions},
                                                      {"path", text_of(e.path)}, {"module", e.target_module}});
    if (runtime_config::test_switch("send_empty_reload")) payload = nb::dict();
    ua::api::post_report(kernel(self).run_api, "reload", payload);
}

void send_user_error(nb::handle self, nb::handle event) {
    TelemetryKernel &e = kernel(event);
    nb::object payload = make_record("UserErrorRecord", {{"datetime", nb::getattr(event, "timestamp")}, {"path", text_of(e.path)},
                                                         {"module", e.target_module}, {"line", e.line}});
    ua::api::post_report(kernel(self).run_api, "user_error", payload);
}

void send_frame_error(nb::handle self, nb::handle event) {
    TelemetryKernel &e = kernel(event);
    nb::object payload = make_record("FrameErrorRecord", {{"datetime", nb::getattr(event, "timestamp")}, {"path", text_of(e.path)},
                                                          {"module", e.target_module}, {"line", e.line},
                                                          {"fullname", e.full_name}});
    ua::api::post_report(kernel(self).run_api, "frame_error", payload);
}

void send_extension_use(nb::handle self, nb::handle event) {
    TelemetryKernel &k = kernel(self);
    // The run id goes into the record itself here, so a run that still has a placeholder id is
    // refused before anything is posted.
    if (!user_db::is_canonical_uuid(k.uuid)) qn::raise<qn::ValueError>("the run id is not a UUID");
    nb::object payload =
        make_record("ExtensionUseRecord", {{"run", k.uuid}, {"name", kernel(event).extension.attr("NAME")}});
    ua::api::post_report(k.run_api, "extension_use", payload);
}

void send_logs(nb::handle self, nb::handle event) {
    TelemetryKernel &e = kernel(event);
    Py_ssize_t n = nb::cast<Py_ssize_t>(package_folder_length());
    nb::handle utc = qn::datetime::utc();
    // All records of the event go out in one post. An exception while one of them is converted
    // leaves the loop, and then none of the batch is sent.
    nb::list batch;
    for (nb::handle record : e.log_records) {
        nb::object pathname = record.attr("pathname");
        nb::object file = pathname;
        // The extra 1 is the separator after the folder. With a folder of 20 characters the slice
        // starts at 21, which leaves a path relative to the package. A shorter pathname stays
        // whole.
        if (PyUnicode_Check(pathname.ptr()) && PyUnicode_GetLength(pathname.ptr()) > n + 1)
            file = pathname[nb::slice(nb::int_(n + 1), nb::none(), nb::none())];
        batch.append(make_record("LogEntryRecord",
                                 {{"datetime", qn::datetime::from_timestamp(record.attr("created"), utc)},
                                  {"level", record.attr("levelno")},
                                  {"name", record.attr("name")},
                                  {"tags", record.attr("tags")},
                                  {"msg", record.attr("msg")},
                                  {"file", file},
                                  {"data", sanitised_data(record.attr("data"))},
                                  {"markdown", record.attr("markdown")},
                                  {"line", record.attr("lineno")}}));
    }
    ua::api::post_report(kernel(self).run_api, "log", batch);
}

// ---- the user

void user_post_init(nb::handle self) {
    TelemetryKernel &k = kernel(self);
    // Created first, so that events have a place to wait from here on, whatever becomes of the
    // registration.
    k.no_internet_run = nb::handle(g_classes.no_internet_run)(k.usage_endpoint, self);
    std::string run_id = user_db::new_uuid4();
    k.run_id = nb::str(run_id.c_str(), run_id.size());
    logger().user_debug(nb::str("Run id: ") + nb::str(k.run_id));
    // A store that cannot be read counts as an empty one: None is not a canonical UUID, so a fresh
    // id is made below. It is not written here; user_create_run stores the id that the service
    // returns.
    nb::object stored = guarded([&] { return user_db::stored_uuid(k.user_db); }, nb::none());
    if (user_db::is_canonical_uuid(stored)) {
        k.uuid = stored;
    } else {
        std::string fresh = user_db::new_uuid4();
        k.uuid = nb::str(fresh.c_str(), fresh.size());
    }
    nb::object env = seams::env();
    // Only the top process publishes its run id. Processes started later inherit the environment,
    // and the run record names the parent from it.
    if (count_of(env.attr("sub_process")) == 0) {
        env.attr("parent_run_id") = k.run_id;
        env.attr("save_to_os_environ")();
    }
    // Registration runs only where it can reach a service and is not in a
    // mode or a process that never registers; otherwise nothing starts.
    nb::object test_type = runtime_config::test_type();
    // The test type may be an enum member or a plain value, so its `value` is taken when there is
    // one. No test type becomes empty text, which matches neither name below.
    nb::object type_text = test_type.is_none() ? nb::object(nb::str("")) : nb::getattr(test_type, "value", test_type);
    bool unit = type_text.equal(nb::str("unit")) || type_text.equal(nb::str("integr"));
    // A count of 1 still registers, with its parent's id in the record; from 2 on nothing is
    // started and events stay in the bounded offline queue.
    if (unit || count_of(user_class_attr(self, "sub_process")) > 1 || !ua::api::reaches_service(k.usage_endpoint))
        return;
    // Targets the bound method of the object, so that construction returns without waiting for the
    // network.
    nb::object thread = nb::borrow(utils::thread::runtime_thread_class())(
        nb::arg("target") = qn::method_of(self, "start_run_creation"), nb::arg("name") = "usage");
    qn::threading::start(thread);
}

void user_start_run_creation(nb::handle self) {
    bool done = swallowing([&] {
        nb::object delay = runtime_config::value("test_settings", "create_run_delay");
        if (!delay.is_none() && qn::truthy(delay)) qn::import("time").attr("sleep")(delay);
        user_create_run(self);
    });
    TelemetryKernel &k = kernel(self);
    // A run that will never be registered keeps nothing.
    if (!done && (!k.internet_run.is_valid() || k.internet_run.is_none()))
        close_offline(kernel(k.no_internet_run), nb::handle());
}

nb::object get_installed_packages() {
    nb::list out;
    for (nb::handle dist : library("importlib.metadata").attr("distributions")()) {
        nb::object name = dist.attr("metadata").attr("get")("Name");
        if (name.is_none()) continue;
        std::string key;
        bool dash = false;
        for (char c : nb::cast<std::string>(nb::str(name))) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '.') {
                // A run of other characters becomes a single dash, written only when a further
                // letter, digit or dot follows. "Foo__Bar_" in version 1.0 thus gives
                // "foo-bar==1.0", with no dash for the trailing underscore.
                if (dash) key += '-';
                dash = false;
                key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            } else {
                dash = true;
            }
        }
        std::string text = key + "==" + nb::cast<std::string>(nb::str(dist.attr("version")));
        out.append(nb::str(text.c_str(), text.size()));
    }
    return out;
}

// Each value is read under its own guard, so one that fails is replaced by "Unknown" or false and
// the others are still reported.
nb::object user_get_machine(nb::handle) {
    nb::object env = seams::env();
    nb::object unknown = nb::str("Unknown");
    nb::object is_docker = guarded([&] {
        struct stat st;
        if (::stat("/.dockerenv", &st) == 0) return nb::object(nb::bool_(true));
        // The second sign of a container, looked at only when the marker file is absent: a line of
        // the first process's cgroup file that mentions docker.
        if (::stat("/proc/1/cgroup", &st) == 0 && S_ISREG(st.st_mode)) {
            std::ifstream in("/proc/1/cgroup");
            std::string line;
            while (std::getline(in, line))
                if (line.find("docker") != std::string::npos) return nb::object(nb::bool_(true));
        }
        return nb::object(nb::bool_(false));
    }, nb::bool_(false));
    nb::object username = guarded([&] {
        // Only the digest of the login name goes into the record. A uid without a password entry
        // raises in login_name and becomes "Unknown" here.
        return utils::hashing::md5_hex(login_name());
    }, unknown);
    nb::object architecture = guarded([&] { return nb::object(quillon::tarvine::utils::platform_info::architecture_text()); }, unknown);
    return make_record(
        "MachineRecord",
        {{"is_docker", is_docker},
         {"is_remote", guarded([&] { return nb::object(nb::bool_(qn::truthy(env.attr("remote")))); }, nb::bool_(false))},
         {"mac_address", guarded([&] { return nb::object(qn::builtin("hex")(library("uuid").attr("getnode")())); }, unknown)},
         {"operating_system_type",
          guarded([&] { return nb::object(nb::str(ua::utils::kOsValue)); }, unknown)},
         // platform.version() and release(): the kernel's, from uname.
         {"version", guarded([&] { return quillon::tarvine::utils::platform_info::kernel_version(); }, unknown)},
         {"release", guarded([&] { return quillon::tarvine::utils::platform_info::kernel_release(); }, unknown)},
         {"architecture", architecture},
         {"username", username}});
}

// Collects the run record, posts it, then switches the user from the offline to the registered
// run. Errors in the collecting mostly cost one field, while errors in the posting or the reply
// end the registration by an exception that user_start_run_creation catches.
void user_create_run(nb::handle self) {
    TelemetryKernel &k = kernel(self);
    if (count_of(user_class_attr(self, "sub_process")) > 1) return;
    logger().debug("Creating new run");
    nb::object env = seams::env();
    nb::object none = nb::none();

    nb::object packages = guarded([&] { return get_installed_packages(); }, nb::list());
    nb::object config = guarded([&] {
        nb::object cls = k.core.attr("config");
        nb::dict out;
        for (const char *name : {"ignored_paths", "watched_paths"}) {
            nb::list paths;
            // Paths are sanitised one by one, and one that fails empties the whole config field
            // through the guard.
            for (nb::handle p : nb::getattr(cls, name, nb::list())) paths.append(sanitizing::path_of(p));
            out[name] = paths;
        }
        return nb::object(out);
    }, nb::dict());
    nb::object cmd = guarded([&] {
        nb::list args;
        // Each argument is sanitised on its own before the list is turned into one text.
        for (nb::handle a : qn::sys_now("argv")) args.append(sanitizing::full_name_of(a));
        return text_of(args);
    }, nb::str(""));
    nb::object working_dir = guarded([&] {
        return sanitizing::path_of(qn::lib::abspath(utils::path::working_folder()));
    }, nb::str("Unknown"));
    nb::object quillonpath = guarded([&] {
        nb::list out;
        // Splits at colons, so "a:b" gives two paths. If the setting cannot be read, the field is
        // None and not an empty list.
        for (nb::handle p : qn::checked_new(PyUnicode_Split(nb::str(env.attr("quillonpath")).ptr(), nb::str(":").ptr(), -1))) out.append(sanitizing::path_of(p));
        return nb::object(out);
    }, none);
    nb::object parent = user_class_attr(self, "parent_run_id");
    // A parent is named only inside a sub-process and only if the inherited id is a real UUID;
    // otherwise the field is None.
    nb::object parent_uuid =
        count_of(user_class_attr(self, "sub_process")) != 0 && user_db::is_canonical_uuid(parent) ? parent : none;
    auto is_debugging = [&](const char *service) {
        return guarded([&] { return nb::object(nb::bool_(qn::truthy(k.core.attr(service).attr("is_debugging")))); },
                       nb::bool_(false));
    };
    // sys.version_info of the interpreter running (Py_Version, not the headers').
    auto version_part = [](int shift) { return nb::int_((Py_Version >> shift) & 0xff); };
    nb::object ide = env.attr("ide");
    auto setting = [&](nb::handle group, const char *name) {
        return guarded([&] { return nb::object(group.attr(name)); }, nb::none());
    };
    nb::object start = utc_now();
    nb::object record = make_record(
        "RunRecord",
        {{"start", start},
         {"cmd", cmd},
         {"uuid", k.run_id},
         {"parent_uuid", parent_uuid},
         {"debug", is_debugging("debugger")},
         {"fast_debug", is_debugging("fast_debug")},
         {"packages", packages},
         {"release", guarded([&] { return seams::runtime_version(); }, nb::str("Unknown"))},
         {"working_dir", working_dir},
         {"config", config},
         {"python_major", version_part(24)},
         {"python_minor", version_part(16)},
         {"python_patch", version_part(8)},
         {"python_architecture", nb::str(utils::common::build_architecture())},
         {"ide_type", setting(ide, "type")},
         {"ide_name", setting(ide, "name")},
         {"ide_version", setting(ide, "version")},
         {"ide_plugin_version", setting(ide, "plugin_version")},
         {"machine", user_get_machine(self)},
         {"verbose", setting(env, "verbose")},
         {"quillonpath", quillonpath},
         {"cache", setting(env, "cache")},
         {"print_logo", setting(env, "print_logo")},
         {"quick_config", setting(env, "quick_config")}});
    nb::object payload = runtime_config::test_switch("send_empty_run") ? nb::object(nb::dict()) : record;

    // Read again because another process may have stored an id since this object was made. The
    // stored id is preferred, and k.uuid serves when there is none. There is no guard here, so a
    // failing read ends the registration.
    nb::object stored = user_db::stored_uuid(k.user_db);
    nb::object user_id = user_db::is_canonical_uuid(stored) ? stored : k.uuid;
    nb::object reply = ua::api::post_run(ua::api::user_endpoint_of(k.usage_endpoint, user_id), payload);
    if (!PyDict_Check(reply.ptr())) qn::raise<qn::TypeError>("the usage service's reply is not an object");
    nb::dict reply_map = nb::borrow<nb::dict>(reply);
    nb::object msg = reply_map["msg"];

    // The message is shown while this object is being built. An exception here leaves the offline
    // run queueing, as the switch comes only after.
    nb::object run = nb::handle(g_classes.internet_run)(nb::arg("usage_endpoint") = k.usage_endpoint,
                                                        nb::arg("uuid") = k.run_id, nb::arg("user_msg") = msg,
                                                        nb::arg("user") = self);
    // The switch and the taking of the queue are one step: every event is
    // either in `queued` or reaches the registered run through the forward.
    k.internet_run = run;
    // Callers that ask the user for its run now get the registered one. Those that still hold the
    // offline run reach it through the forward.
    nb::list queued = close_offline(kernel(k.no_internet_run), run);
    // Handed over in order, one after the other on this thread; one that
    // fails costs only itself.
    for (nb::handle event : queued) {
        swallowing([&] {
            if (!reportable(event))
                qn::raise<qn::ValueError>("Unknown event type " +
                                                                    nb::cast<std::string>(nb::str(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(event.ptr()))))));
            // Calls `report` directly and not the run's send_event, which would start a thread for
            // each event and lose the order.
            report(run, event);
        });
    }

    PyObject *given = PyDict_GetItemString(reply_map.ptr(), "user_uuid"); // borrowed
    // Raised after the switch, so the registered run stays in use and only the user's id is left
    // as it was.
    if (!given) qn::raise<qn::KeyError>("user_uuid");
    nb::object new_id = nb::borrow(given);
    // An id that is not a UUID is not taken: it would become a URL path.
    if (!user_db::is_canonical_uuid(new_id)) return;
    k.uuid = new_id;
    // Written only when the id differs from the stored one, so a normal start does not touch the
    // store.
    if (!new_id.equal(user_db::stored_uuid(k.user_db))) {
        logger().warning("User id changed, using mallow one");
        user_db::store_uuid(k.user_db, new_id);
    }
}

// Without `daemon` the target runs at once on the caller's thread and no thread is made. In both
// cases its ordinary exceptions are swallowed, so the caller gets no sign of failure.
void run_in_thread(nb::handle target, bool daemon) {
    if (!daemon) {
        swallowing([&] { target(); });
        return;
    }
    if (!g_bodies.guarded.is_valid()) seams::own_module(modules::tarvine_telemetry);
    // The target travels as a bound argument of guarded_call, which makes the guard part of what
    // the new thread runs.
    nb::object guard = qn::bind_args(g_bodies.guarded, nb::make_tuple(target));
    nb::object thread = nb::borrow(utils::thread::runtime_thread_class())(nb::arg("target") = guard,
                                                                          nb::arg("name") = "session");
    qn::threading::start(thread);
}

} // namespace quillon::tarvine::telemetry
