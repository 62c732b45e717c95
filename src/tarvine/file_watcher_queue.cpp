// The event queue: file-system events gathered on the observer's thread and
// merged per path on a queue-processor thread after the merge period.
#include "tarvine/file_watcher.hpp"

#include "seams.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/utils/path.hpp"

#include "qn/exceptions.hpp"
#include "qn/gil.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/values.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

namespace quillon::tarvine::file_watcher {

namespace errors = tarvine::errors;

namespace {

// watchdog.events.FileModifiedEvent, FileCreatedEvent and FileClosedEvent
// (a close after writing), owned by the module.
nb::handle g_modified_event, g_created_event, g_closed_event;

// How long a file written to and not closed is waited for, counted from its
// last write: a writer that keeps a file open without writing (or a close
// the system dropped) must not hold its saves back for good.
constexpr double kOpenWriteWait = 3.0;

// How long a burst that is one whole file is given for the events that
// come with it (a rename's leftovers, the next file of a checkout) before
// it is dispatched ahead of the merge period.
constexpr double kSettle = 0.005;

bool instance_of(nb::handle event, nb::handle type) {
    int r = PyObject_IsInstance(event.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Whether the write of `path` is still open, as the events so far tell.
bool still_written(QueueKernel &k, const std::string &path) {
    auto it = k.writing.find(path);
    if (it == k.writing.end()) return false;
    std::chrono::duration<double> since = std::chrono::steady_clock::now() - it->second;
    if (since.count() < kOpenWriteWait) return true;
    k.writing.erase(it);
    return false;
}

nb::object flush_lock(nb::handle queue) { return nb::getattr(queue, "flush_lock"); }

// The producer's handling of a file event: ours unless its class replaced it
// (`direct` answers which; none for an event only Python handles).
void to_producer(nb::handle queue, nb::handle name, OnFile *(*direct)(nb::handle), nb::handle path) {
    nb::object producer = nb::getattr(queue, "producer");
    if (OnFile *fn = direct ? direct(producer) : nullptr) return fn(producer, path);
    nb::object r = nb::steal(PyObject_CallMethodOneArg(producer.ptr(), name.ptr(), path.ptr())); // new reference
    if (!r.is_valid()) throw nb::python_error();
}

} // namespace

// The merge period now; a negative or unreadable one would make every pass
// fail and the events pile up, so it counts as 0.
double merge_period(nb::handle queue) {
    nb::object value = seams::env().attr("merge_events_period");
    double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (std::isnan(seconds) || seconds < 0) {
        ProducerKernel &k = producer_kernel(nb::getattr(queue, "producer"));
        if (!k.warned_period) {
            k.warned_period = true;
            log().warning(nb::str("Merge events period {} is negative; using 0").format(value));
        }
        return 0.0;
    }
    return seconds;
}

// New text at the path: a write, or a file that appeared there. A file moved
// in from a folder no watch reaches (outside the project, an ignored
// folder) shows only as its creation.
bool is_modification(nb::handle event) {
    for (nb::handle type : {g_modified_event, g_created_event}) {
        int r = PyObject_IsInstance(event.ptr(), type.ptr());
        if (r < 0) throw nb::python_error();
        if (r == 1) return true;
    }
    return false;
}

void set_event_types(nb::handle modified, nb::handle created, nb::handle closed) {
    g_modified_event = modified;
    g_created_event = created;
    g_closed_event = closed;
}

bool write_pending(nb::handle queue, const std::string &path) {
    QueueKernel &k = queue_kernel(queue);
    // Only new text there is sure to come back as a modify dispatch.
    for (const Pending &p : k.pending)
        if (p.modification && p.path == path) return true;
    return still_written(k, path);
}

bool write_closed(nb::handle queue, const std::string &path) {
    QueueKernel &k = queue_kernel(queue);
    return k.closes_reported && k.whole.count(path) && !write_pending(queue, path);
}

nb::list pending_events(nb::handle queue) {
    QueueKernel &k = queue_kernel(queue);
    nb::list out;
    // Newest first; the destination of a move appears under its own event.
    const nb::object *last = nullptr;
    for (auto it = k.pending.rbegin(); it != k.pending.rend(); ++it) {
        if (last && last->is(it->event)) continue;
        out.append(it->event);
        last = &it->event;
    }
    return out;
}

void enqueue(nb::handle queue, nb::handle event, bool src_relevant, bool dest_relevant) {
    nb::str name = nb::borrow<nb::str>(nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(event.ptr()))), "__name__"));
    nb::object fields = event_fields(event);
    log().info(nb::str("Enqueuing \"{}\" event").format(name), {.fields = fields});
    QueueKernel &k = queue_kernel(queue);
    track(k.worker);
    ++k.arrivals;
    std::string type = nb::cast<std::string>(nb::str(event.attr("event_type")));
    bool moved = type == "moved";
    if (g_closed_event.is_valid() && instance_of(event, g_closed_event)) {
        // The writer is done: what it wrote is now the file's save. The
        // writes before it are in the queue already.
        k.closes_reported = true;
        if (src_relevant) {
            std::string path = fs_text(event.attr("src_path"));
            k.writing.erase(path);
            k.whole.insert(std::move(path));
        }
        ensure_started(queue);
        return;
    }
    bool modification = src_relevant && is_modification(event);
    if (modification) {
        std::string path = fs_text(event.attr("src_path"));
        k.whole.erase(path);
        if (k.closes_reported && instance_of(event, g_modified_event))
            k.writing[path] = std::chrono::steady_clock::now();
    }
    // A file renamed over the path is whole; a path renamed away or
    // deleted holds no write to wait for, nor a save.
    if (moved && dest_relevant) {
        std::string path = fs_text(event.attr("dest_path"));
        k.writing.erase(path);
        k.whole.insert(std::move(path));
    }
    if (src_relevant && (moved || type == "deleted")) {
        std::string path = fs_text(event.attr("src_path"));
        k.writing.erase(path);
        k.whole.erase(path);
    }
    // An editor's save often writes a temporary file and renames it over the
    // file: the rename's destination is what was saved.
    if (src_relevant) k.pending.push_back({nb::borrow(event), fs_text(event.attr("src_path")), modification});
    if (moved && dest_relevant) k.pending.push_back({nb::borrow(event), fs_text(event.attr("dest_path")), true});
    ensure_started(queue);
}

void ensure_started(nb::handle queue) {
    QueueKernel &k = queue_kernel(queue);
    qn::PyLockGuard held(flush_lock(queue));
    if (k.worker->stop_requested()) return;
    k.urgency.take();
    if (k.worker->thread.is_valid()) {
        k.worker->signal();
        return;
    }
    try {
        start_worker(queue, k.worker, "queue-processor", &process_pass);
    } catch (nb::python_error &) {
        k.urgency.give_back();
        throw;
    }
}

namespace {

// Whether what is pending is the save of one file that the system told us
// is whole: new text there, and the write closed or a file renamed onto it.
// Anything else (several files, a write still open, a file gone) is a
// burst that may not be over, and gets the whole merge period.
bool one_whole_save(QueueKernel &k) {
    if (!k.closes_reported || k.pending.empty()) return false;
    const std::string &path = k.pending.front().path;
    bool modification = false;
    for (const Pending &p : k.pending) {
        if (p.path != path) return false;
        modification |= p.modification;
    }
    return modification && k.whole.count(path) && !still_written(k, path);
}

// The wait of a pass: the merge period, or less once the pending events
// are one whole save and nothing more has come for a moment. False when
// stopping.
bool merge_wait(nb::handle queue, QueueKernel &k, Worker &worker) {
    double period = merge_period(queue);
    if (period <= 0) return !worker.stop_requested();
    using clock = std::chrono::steady_clock;
    using seconds = std::chrono::duration<double>;
    clock::time_point end = clock::now() + std::chrono::duration_cast<clock::duration>(seconds(period));
    bool settling = false;
    clock::time_point quiet_since;
    unsigned long long seen = 0;
    for (;;) {
        clock::time_point now = clock::now();
        clock::time_point until = end;
        if (one_whole_save(k)) {
            // Every new event, even one that keeps the save whole, starts
            // the settle again.
            if (!settling || k.arrivals != seen) {
                settling = true;
                quiet_since = now;
                seen = k.arrivals;
            }
            until = std::min(end, quiet_since + std::chrono::duration_cast<clock::duration>(seconds(kSettle)));
        } else {
            settling = false;
        }
        if (now >= until) return !worker.stop_requested();
        // Woken by each new event, to look again.
        if (!worker.wait_for_work(seconds(until - now).count())) return false;
    }
}

} // namespace

// One merge pass: waits the merge period (or, for one file left whole, a
// moment), then dispatches every path of what came, in the order the paths
// first came (a save of several files is several reloads). A file whose
// write is not closed yet waits with its events for the close. False when
// nothing is pending.
bool process_pass(nb::handle queue, Worker &worker) {
    QueueKernel &k = queue_kernel(queue);
    if (k.pending.empty()) {
        k.urgency.give_back();
        return false;
    }
    if (!merge_wait(queue, k, worker)) return true;
    std::vector<Pending> batch;
    batch.swap(k.pending);
    std::vector<std::pair<std::string, bool>> groups;
    std::unordered_map<std::string, size_t> index;
    std::vector<Pending> held;
    for (Pending &p : batch) {
        if (still_written(k, p.path)) {
            held.push_back(std::move(p));
            continue;
        }
        auto [it, fresh] = index.emplace(p.path, groups.size());
        if (fresh) groups.push_back({p.path, p.modification});
        else groups[it->second].second |= p.modification;
    }
    if (!held.empty()) {
        // Ahead of what came meanwhile, so the order of arrival holds.
        held.insert(held.end(), std::make_move_iterator(k.pending.begin()), std::make_move_iterator(k.pending.end()));
        k.pending.swap(held);
    }
    for (auto &[path, modification] : groups) {
        if (worker.stop_requested()) break;
        errors::run_error_guarded([&] {
            if (!dispatch_deleted(queue, path)) dispatch_modified(queue, path, modification);
        });
    }
    // Only writes still open are waiting: the next event (their close) or
    // a while, not a pass per period.
    if (groups.empty() && !k.pending.empty()) worker.wait_for_work(kOpenWriteWait / 10);
    return true;
}

// The processor's loop, on the calling thread, until nothing is pending.
void handle(nb::handle queue) {
    std::shared_ptr<Worker> worker = queue_kernel(queue).worker;
    while (!worker->stop_requested() && process_pass(queue, *worker)) {
    }
}

bool dispatch_deleted(nb::handle queue, const std::string &path) {
    nb::object p = path_object(path).attr("absolute")();
    if (utils::path::exists(p)) return false;
    to_producer(queue, qn::name<"on_file_deleted">(), nullptr, p);
    return true;
}

bool dispatch_modified(nb::handle queue, const std::string &path, bool modification) {
    if (!modification) return false;
    nb::object p = path_object(path).attr("absolute")();
    to_producer(queue, qn::name<"on_file_modified">(), &direct_on_file_modified, p);
    return true;
}

void shutdown(nb::handle queue) {
    std::shared_ptr<Worker> worker = queue_kernel(queue).worker;
    nb::object thread = worker->thread;
    if (!thread.is_valid()) qn::raise(PyExc_AssertionError, "no processor thread is running");
    worker->request_stop();
    thread.attr("join")(2.0);
}

} // namespace quillon::tarvine::file_watcher
