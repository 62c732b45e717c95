// The event queue: file-system events gathered on the observer's thread and
// merged per path on a queue-processor thread after the merge period.
#include "tarvine/file_watcher.hpp"

#include "seams.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/utils/path.hpp"

#include "qn/exceptions.hpp"
#include "qn/gil.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"

#include <cmath>
#include <unordered_map>

namespace quillon::tarvine::file_watcher {

namespace errors = tarvine::errors;

namespace {

// watchdog.events.FileModifiedEvent and FileCreatedEvent, owned by the module.
nb::handle g_modified_event, g_created_event;

nb::object flush_lock(nb::handle queue) { return nb::getattr(queue, "flush_lock"); }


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
            logger().attr("warning")(nb::str("Merge events period {} is negative; using 0").format(value));
        }
        return 0.0;
    }
    return seconds;
}

std::string text_of(nb::handle value) { return fs_text(value); }

} // namespace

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

void set_event_types(nb::handle modified, nb::handle created) {
    g_modified_event = modified;
    g_created_event = created;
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
    logger().attr("info")(nb::str("Enqueuing \"{}\" event").format(name), event_fields(event));
    QueueKernel &k = queue_kernel(queue);
    track(k.worker);
    bool moved = nb::cast<std::string>(nb::str(event.attr("event_type"))) == "moved";
    // An editor's save often writes a temporary file and renames it over the
    // file: the rename's destination is what was saved.
    if (src_relevant) k.pending.push_back({nb::borrow(event), text_of(event.attr("src_path")), is_modification(event)});
    if (moved && dest_relevant) k.pending.push_back({nb::borrow(event), text_of(event.attr("dest_path")), true});
    ensure_started(queue);
}

void ensure_started(nb::handle queue) {
    QueueKernel &k = queue_kernel(queue);
    qn::PyLockGuard held(flush_lock(queue));
    if (k.worker->stop_requested()) return;
    if (k.worker->thread.is_valid()) {
        k.worker->signal();
        return;
    }
    start_worker(queue, k.worker, "queue-processor", &process_pass);
}

// One merge pass: waits the merge period, then dispatches every path of
// what came, in the order the paths first came (a save of several files is
// several reloads). False when nothing is pending.
bool process_pass(nb::handle queue, Worker &worker) {
    QueueKernel &k = queue_kernel(queue);
    if (k.pending.empty()) return false;
    if (!worker.wait(merge_period(queue))) return true;
    std::vector<Pending> batch;
    batch.swap(k.pending);
    std::vector<std::pair<std::string, bool>> groups;
    std::unordered_map<std::string, size_t> index;
    for (const Pending &p : batch) {
        auto [it, fresh] = index.emplace(p.path, groups.size());
        if (fresh) groups.push_back({p.path, p.modification});
        else groups[it->second].second |= p.modification;
    }
    for (auto &[path, modification] : groups) {
        if (worker.stop_requested()) break;
        errors::run_error_guarded([&] {
            if (!dispatch_deleted(queue, path)) dispatch_modified(queue, path, modification);
        });
    }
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
    nb::getattr(queue, "producer").attr("on_file_deleted")(p);
    return true;
}

bool dispatch_modified(nb::handle queue, const std::string &path, bool modification) {
    if (!modification) return false;
    nb::object p = path_object(path).attr("absolute")();
    nb::getattr(queue, "producer").attr("on_file_modified")(p);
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
