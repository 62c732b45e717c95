// The import watcher of the Core: tells the IDE which files are watched as
// they are imported, and reports once start-up imports have settled.
#include "tarvine/core/core.hpp"
#include "tarvine/core/links.hpp"

#include "qn/context.hpp"
#include "qn/pyattr.hpp"

#include <chrono>

namespace quillon::core {

namespace {

constexpr double kSettleSeconds = 2.0;
constexpr double kSettledPollInterval = 1.0;

using links::truthy;

nb::object core_logger() { return qn::attr_at_use("quillon.tarvine.core", "logger"); }

// A null `arg` builds the event with no argument. Python's None is not null, so it would be passed
// on as a real argument.
void send(nb::handle ide, const char *event, nb::handle arg = nb::handle()) {
    nb::object cls = qn::attr_at_use("quillon.tarvine.ide", event);
    ide.attr("send_event")(arg ? cls(arg) : cls());
}

bool contains(nb::handle set, nb::handle item) {
    // The set API returns -1 with a Python error set, for example for an unhashable item, so that
    // case must throw and not be read as "absent".
    int r = PySet_Contains(set.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void add(nb::handle set, nb::handle item) {
    if (PySet_Add(set.ptr(), item.ptr()) < 0) throw nb::python_error();
}

// One pass of the loop; false when the loop must end.
bool pass(ImportWatcher &w) {
    qn::call_at_use(links::kUtilsCommon, "pause", w.poll_interval);

    nb::object consts = qn::module_at_use(links::kConsts);
    Py_ssize_t known = PySet_Size(w.known_files.ptr());
    if (known >= nb::cast<Py_ssize_t>(consts.attr("many_watched_threshold")) && !w.warned_many) {
        w.warned_many = true;
        core_logger().attr("warning")(
            nb::str(("Already watching " + std::to_string(known) + " files. Possible slowdowns warning.").c_str()));
        links::print_text(consts.attr("user_msg").attr("many_watched_files")());
    }
    // Tested after the pause, so a stop made meanwhile ends the loop before anything settles or is
    // flushed; files still pending are then not sent.
    if (w.stopped) return false;

    // Each import or touch restarts the quiet period. With last activity at 10.0, a pass at 11.9
    // does nothing and one at 12.1 settles. The flag keeps later passes from settling again, and
    // polling slows from 0.5 to 1.0.
    if (!w.settled && monotonic_now() - w.last_activity >= kSettleSeconds) {
        w.on_settled(PySet_Size(w.known_files.ptr()));
        send(w.ide, "WatchingConcluded");
        w.settled = true;
        w.poll_interval = kSettledPollInterval;
    }
    if (nb::len(w.pending_files) == 0) return true;

    // Copying and clearing must happen under the lock that on_file_imported takes; otherwise a
    // file appended between the two steps would be cleared without being in the batch.
    w.flush_lock.attr("acquire")();
    nb::list batch;
    try {
        batch = nb::steal<nb::list>(PySequence_List(w.pending_files.ptr()));
        if (!batch.is_valid()) throw nb::python_error();
        // Empties the list in place, so `pending_files` stays the same object for anyone holding
        // it.
        nb::del(w.pending_files[nb::slice(nb::none(), nb::none(), nb::none())]);
    } catch (...) {
        w.flush_lock.attr("release")();
        throw;
    }
    w.flush_lock.attr("release")();

    nb::list paths;
    // The project root leads the first list sent and is left out afterwards, since it is marked as
    // reported below.
    if (!contains(w.reported_files, w.project_root)) paths.append(w.project_root);
    for (nb::handle file : batch) {
        if (contains(w.reported_files, file)) continue;
        add(w.reported_files, file);
        paths.append(file);
        // Walks up from the file and stops at the root. With root /p, the file /p/a/b.py adds
        // itself and /p/a; a later /p/a/c.py adds only itself, as /p/a is already reported.
        for (nb::handle ancestor : file.attr("parents")) {
            if (ancestor.equal(w.project_root)) break;
            // An ancestor that does not have the root among its own parents lies outside the
            // project, so for a file from elsewhere only the file itself is added.
            int inside = PySequence_Contains(ancestor.attr("parents").ptr(), w.project_root.ptr());
            if (inside < 0) throw nb::python_error();
            if (!inside) break;
            if (contains(w.reported_files, ancestor)) continue;
            add(w.reported_files, ancestor);
            paths.append(ancestor);
        }
    }
    // Files and ancestors were marked as they were added; this pass is what marks the project
    // root.
    for (nb::handle p : paths) add(w.reported_files, p);
    send(w.ide, "WatchingPaths", paths);
    return true;
}

void run_loop(nb::handle self) {
    ImportWatcher &w = nb::cast<ImportWatcher &>(self);
    // The guard surrounds the whole loop, not a single pass, so an exception from a pass ends the
    // watching.
    qn::with_context(links::guard("error_guard"), [&] {
        while (pass(w)) {
        }
    });
}

} // namespace

double monotonic_now() {
    using namespace std::chrono;
    // A steady clock keeps changes to the system time from shortening or stretching the quiet
    // period.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void ImportWatcher::touch() { last_activity = monotonic_now(); }

void ImportWatcher::on_file_imported(nb::handle file) {
    // Refreshed before the duplicate check, so importing an already known file still postpones
    // settling.
    last_activity = monotonic_now();
    if (contains(known_files, file)) return;
    flush_lock.attr("acquire")();
    try {
        add(known_files, file);
        pending_files.attr("append")(file);
    } catch (...) {
        // Without this release a failed insert would leave the lock held, and the loop would block
        // at its next flush.
        flush_lock.attr("release")();
        throw;
    }
    flush_lock.attr("release")();
}

void bind_import_watcher(nb::module_ &m) {
    nb::class_<ImportWatcher>(m, "ImportWatcher", nb::dynamic_attr())
        .def("__init__", [](ImportWatcher *self, nb::object ide, nb::object on_settled, nb::object project_root) {
            // nanobind passes raw storage to `__init__`, so the object has to be constructed in
            // place before any field is assigned.
            new (self) ImportWatcher();
            self->ide = std::move(ide);
            self->on_settled = std::move(on_settled);
            self->project_root = std::move(project_root);
            // The quiet period starts at construction, so a watcher that sees no imports at all
            // still settles.
            self->last_activity = monotonic_now();
            self->known_files = nb::steal(PySet_New(nullptr));
            self->reported_files = nb::steal(PySet_New(nullptr));
            self->pending_files = nb::list();
            self->flush_lock = qn::call_at_use("threading", "Lock");
            self->watch_thread = nb::none();
        }, nb::kw_only(), nb::arg("ide").none(), nb::arg("on_settled").none(), nb::arg("project_root").none())
        .def_rw("ide", &ImportWatcher::ide)
        .def_rw("project_root", &ImportWatcher::project_root)
        .def_rw("on_settled", &ImportWatcher::on_settled)
        .def_rw("last_activity", &ImportWatcher::last_activity)
        .def_rw("known_files", &ImportWatcher::known_files)
        .def_rw("stopped", &ImportWatcher::stopped)
        .def_rw("settled", &ImportWatcher::settled)
        .def_rw("watch_thread", &ImportWatcher::watch_thread)
        .def_rw("poll_interval", &ImportWatcher::poll_interval)
        .def_rw("pending_files", &ImportWatcher::pending_files)
        .def_rw("flush_lock", &ImportWatcher::flush_lock)
        .def_rw("warned_many", &ImportWatcher::warned_many)
        .def_rw("reported_files", &ImportWatcher::reported_files)
        .def("on_file_imported", &ImportWatcher::on_file_imported, nb::arg("file").none())
        .def("touch", &ImportWatcher::touch)
        .def("launch", [](nb::handle self) {
            // The thread receives the bound Python method, which holds a reference to the watcher
            // and so keeps it alive while the loop uses it.
            nb::cast<ImportWatcher &>(self).watch_thread =
                links::start_runtime_thread(self.attr("run_loop"), "import-watcher");
        })
        .def("stop", [](ImportWatcher &w) {
            // Sent whether or not the loop has already announced settling, so the IDE can receive
            // this event twice. The call does not wait for the thread, which sees the flag only
            // after its current pause.
            send(w.ide, "WatchingConcluded");
            w.stopped = true;
        })
        .def("run_loop", [](nb::handle self) { run_loop(self); });
}

} // namespace quillon::core
