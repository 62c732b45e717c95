// Python face of quillon.tarvine.file_watcher. The producers must be real
// Python classes: the watchdog producer derives from watchdog's handler
// class, and the base is an ABC.
#include "tarvine/file_watcher.hpp"

#include "tarvine/core/links.hpp"

#include "qn/errors.hpp"
#include "qn/module.hpp"
#include "qn/pyclass.hpp"
#include "qn/values.hpp"

#include <nanobind/stl/string.h>

#include <unordered_map>

namespace quillon::tarvine::file_watcher {

namespace {

constexpr const char *kModule = "quillon.tarvine.file_watcher";

nb::handle g_logger;          // owned by the module (`logger`)
nb::handle g_producer_kernel; // the kernel types, owned by the module
nb::handle g_queue_kernel;
std::unordered_map<std::string, nb::handle> g_own; // FileEventProducer's functions, owned by the class
std::vector<std::weak_ptr<Worker>> g_workers;      // guarded by the GIL

int producer_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    ProducerKernel *k = nb::inst_ptr<ProducerKernel>(self);
    for (const nb::object &h : k->handlers) Py_VISIT(h.ptr());
    return 0;
}

int producer_clear(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<ProducerKernel>(self)->handlers.clear();
    return 0;
}

int queue_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    for (const Pending &p : nb::inst_ptr<QueueKernel>(self)->pending) Py_VISIT(p.event.ptr());
    return 0;
}

int queue_clear(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<QueueKernel>(self)->pending.clear();
    return 0;
}

PyType_Slot producer_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void *>(producer_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(producer_clear)},
    {0, nullptr},
};
PyType_Slot queue_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void *>(queue_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(queue_clear)},
    {0, nullptr},
};

constexpr const char *kProducerFields[] = {
    "core", "hooks", "source_modules", "watched_paths", "watched_extensions", "ignored_paths",
    "include_globs", "exclude_globs", "extra_files", "handler_lock",
};

nb::object fields_tuple(nb::handle self) {
    nb::list values;
    for (const char *name : kProducerFields) values.append(nb::getattr(self, name));
    return nb::tuple(values);
}

nb::object records_equal(nb::handle self, nb::handle other) {
    if (Py_TYPE(other.ptr()) != Py_TYPE(self.ptr())) return nb::borrow(Py_NotImplemented);
    return nb::bool_(fields_tuple(self).equal(fields_tuple(other)));
}

void add_resolved(nb::handle self, const char *list, nb::handle path) {
    nb::object p = qn::import("pathlib").attr("Path")(path).attr("absolute")().attr("resolve")();
    nb::getattr(self, list).attr("append")(p);
    self.attr("rebuild_globs")();
}

} // namespace

nb::handle logger() { return g_logger; }

ProducerKernel &producer_kernel(nb::handle producer) {
    nb::object k = nb::getattr(producer, "_kernel");
    if (Py_TYPE(k.ptr()) != reinterpret_cast<PyTypeObject *>(g_producer_kernel.ptr()))
        qn::raise(PyExc_TypeError, "not a file event producer");
    return *nb::inst_ptr<ProducerKernel>(k);
}

QueueKernel &queue_kernel(nb::handle queue) {
    nb::object k = nb::getattr(queue, "_kernel");
    if (Py_TYPE(k.ptr()) != reinterpret_cast<PyTypeObject *>(g_queue_kernel.ptr()))
        qn::raise(PyExc_TypeError, "not an event queue");
    return *nb::inst_ptr<QueueKernel>(k);
}

nb::handle own_function(const char *name) { return g_own.at(name); }

bool own(nb::handle self, const char *name, nb::handle ours) {
    PyObject *found = PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())), name); // new reference
    if (!found) throw nb::python_error();
    bool same = found == ours.ptr();
    Py_DECREF(found);
    return same;
}

void track(const std::shared_ptr<Worker> &worker) {
    bool known = false;
    std::erase_if(g_workers, [&](const std::weak_ptr<Worker> &w) {
        auto live = w.lock();
        known |= live == worker;
        return !live;
    });
    if (!known) g_workers.push_back(worker);
}

void stop_all() {
    std::vector<nb::object> threads;
    for (auto &weak : g_workers) {
        auto w = weak.lock();
        if (!w) continue;
        w->request_stop();
        if (w->thread.is_valid()) threads.push_back(w->thread);
    }
    nb::object current = qn::import("threading").attr("current_thread")();
    for (nb::object &t : threads)
        if (!t.is(current)) t.attr("join")(0.5);
    stop_all_observers();
}

} // namespace quillon::tarvine::file_watcher

using namespace quillon::tarvine::file_watcher;

QUILLON_MODULE_INIT(tarvine, file_watcher) {
    qn::set_all(m, {"EventQueue", "WatchdogProducer", "ProducerFactory", "FileEventProducer"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::core::links::module_logger(m);
    g_logger = m.attr("logger");
    nb::list observers;
    m.attr("_observers") = observers;
    set_observer_list(observers);

    nb::module_ events = qn::import("watchdog.events");
    set_modified_event_type(events.attr("FileModifiedEvent"));
    m.attr("_modified_event") = events.attr("FileModifiedEvent");
    nb::object lock_type = qn::import("threading").attr("Lock");
    nb::object path_type = qn::import("pathlib").attr("Path");

    nb::class_<ProducerKernel>(m, "_ProducerKernel", nb::type_slots(producer_slots)).def(nb::init<>());
    nb::class_<QueueKernel>(m, "_QueueKernel", nb::type_slots(queue_slots)).def(nb::init<>());
    g_producer_kernel = m.attr("_ProducerKernel");
    g_queue_kernel = m.attr("_QueueKernel");
    nb::handle producer_kernel_type = g_producer_kernel, queue_kernel_type = g_queue_kernel;

    m.def("event_fields", &event_fields, nb::arg("event"));

    // ---- FileEventProducer and its Hooks
    qn::ClassBuilder hooks("Hooks", nb::tuple(), kModule);
    hooks.attr("__qualname__", nb::str("FileEventProducer.Hooks"));
    hooks.method("__init__", [](nb::handle self, nb::handle a, nb::handle b, nb::handle c, nb::handle d) {
        nb::setattr(self, "python_file_modified", a);
        nb::setattr(self, "other_file_modified", b);
        nb::setattr(self, "not_loaded_file_modified", c);
        nb::setattr(self, "file_deleted", d);
    }, nb::arg("python_file_modified").none(), nb::arg("other_file_modified").none(),
       nb::arg("not_loaded_file_modified").none(), nb::arg("file_deleted").none());
    nb::object hooks_cls = hooks.build();

    qn::ClassBuilder base("FileEventProducer", nb::make_tuple(qn::import("abc").attr("ABC")), kModule);
    base.attr("Hooks", hooks_cls);
    base.method("__init__", [lock_type, producer_kernel_type](nb::handle self, nb::handle core, nb::handle hooks) {
        nb::setattr(self, "core", core);
        nb::setattr(self, "hooks", hooks);
        nb::setattr(self, "source_modules", nb::none());
        nb::setattr(self, "watched_paths", nb::list());
        nb::list extensions;
        extensions.append("py");
        nb::setattr(self, "watched_extensions", extensions);
        nb::setattr(self, "ignored_paths", nb::list());
        nb::setattr(self, "include_globs", nb::list());
        nb::setattr(self, "exclude_globs", nb::list());
        nb::setattr(self, "extra_files", nb::set());
        nb::setattr(self, "handler_lock", lock_type());
        nb::setattr(self, "_kernel", producer_kernel_type());
        self.attr("__post_init__")();
    }, nb::arg("core").none(), nb::arg("hooks").none());
    base.method("__post_init__", [](nb::handle self) { post_init_base(self); });
    base.method("__eq__", [](nb::handle self, nb::handle other) { return records_equal(self, other); },
                nb::arg("other").none());
    base.attr("__hash__", nb::none());
    base.method("parse_path_list", [](nb::handle, nb::handle value) { return parse_path_list(value); },
                nb::arg("value"));
    base.method("rebuild_globs", [](nb::handle self) { rebuild_globs(self); });
    base.method("add_watched_path", [](nb::handle self, nb::handle p) { add_resolved(self, "watched_paths", p); },
                nb::arg("path"));
    base.method("add_extension", [](nb::handle self, nb::handle ext) {
        nb::getattr(self, "watched_extensions").attr("append")(ext);
        self.attr("rebuild_globs")();
    }, nb::arg("extension"));
    base.method("add_ignored_path", [](nb::handle self, nb::handle p) { add_resolved(self, "ignored_paths", p); },
                nb::arg("path"));
    base.method("on_file_deleted", [](nb::handle self, nb::handle p) { on_file_deleted(self, p); }, nb::arg("path"));
    base.method("on_file_modified", [](nb::handle self, nb::handle p) { on_file_modified(self, p); },
                nb::arg("path"));
    base.method("run_handler", [](nb::handle self, nb::handle h) { run_handler(self, h); }, nb::arg("handler"));
    base.method("launch", [](nb::handle) {});
    base.method("stop", [](nb::handle) {});
    base.method("report_loaded_modules", [](nb::handle self, nb::handle count) { report_loaded_modules(self, count); },
                nb::arg("count"));
    base.method("is_watched", [](nb::handle self, nb::handle f) { return is_watched(self, f); }, nb::arg("file"));
    base.method("is_relevant", [](nb::handle self, nb::handle f) { return is_relevant(self, f); }, nb::arg("file"));
    base.method("is_fast_file", [](nb::handle self, nb::handle f, bool check) { return is_fast_file(self, f, check); },
                nb::arg("file"), nb::arg("check_watched") = true);
    for (const char *name : {"is_watched", "is_relevant", "is_fast_file", "run_handler", "on_file_modified"})
        g_own[name] = base.ns()[name];
    nb::object producer_cls = base.build(m);

    // ---- WatchdogProducer
    qn::ClassBuilder watchdog("WatchdogProducer", nb::make_tuple(events.attr("FileSystemEventHandler"), producer_cls),
                              kModule);
    watchdog.method("__post_init__", [](nb::handle self) { watchdog_post_init(self); });
    watchdog.method("__eq__", [](nb::handle self, nb::handle other) { return records_equal(self, other); },
                    nb::arg("other").none());
    watchdog.method("__hash__", [](nb::handle self) {
        Py_hash_t h = PyObject_Hash(nb::getattr(nb::getattr(self, "core"), "project_root").ptr());
        if (h == -1 && PyErr_Occurred()) throw nb::python_error();
        return static_cast<long long>(h);
    });
    watchdog.method("launch", [](nb::handle self) { launch(self); });
    watchdog.method("stop", [](nb::handle self, nb::args, nb::kwargs) {
        nb::getattr(self, "observer").attr("stop")();
    });
    watchdog.method("dispatch", [](nb::handle self, nb::handle e) { dispatch(self, e); }, nb::arg("event"));
    watchdog.method("on_any_event", [](nb::handle self, nb::handle e) { on_any_event(self, e); }, nb::arg("event"));
    watchdog.build(m);

    // ---- IdeProducer (not exported: the factory is the way to it)
    qn::ClassBuilder ide("IdeProducer", nb::make_tuple(producer_cls), kModule);
    ide.method("__post_init__", [](nb::handle self) { ide_post_init(self); });
    ide.method("on_file_modified", [](nb::handle self, nb::handle p) { ide_on_file_modified(self, p); },
               nb::arg("path"));
    ide.build(m);

    // ---- EventQueue
    qn::ClassBuilder queue("EventQueue", nb::tuple(), kModule);
    queue.attr("flush_lock", lock_type());
    queue.attr("__hash__", nb::none());
    queue.method("__init__", [queue_kernel_type](nb::handle self, nb::handle producer) {
        nb::setattr(self, "producer", producer);
        nb::setattr(self, "_kernel", queue_kernel_type());
        self.attr("__post_init__")();
    }, nb::arg("producer").none());
    queue.method("__post_init__", [](nb::handle) {});
    queue.method("__eq__", [](nb::handle self, nb::handle other) -> nb::object {
        if (Py_TYPE(other.ptr()) != Py_TYPE(self.ptr())) return nb::borrow(Py_NotImplemented);
        return nb::bool_(nb::getattr(self, "producer").equal(nb::getattr(other, "producer")) &&
                         pending_events(self).equal(pending_events(other)) &&
                         self.attr("processor_thread").equal(other.attr("processor_thread")));
    }, nb::arg("other").none());
    queue.property("pending_events", [](nb::handle self) { return pending_events(self); });
    queue.property("processor_thread", [](nb::handle self) -> nb::object {
        nb::object t = queue_kernel(self).worker->thread;
        return t.is_valid() ? t : nb::none();
    });
    queue.method("enqueue", [path_type](nb::handle self, nb::handle event) {
        bool moved = nb::cast<std::string>(nb::str(event.attr("event_type"))) == "moved";
        bool dest = moved && qn::truthy(nb::getattr(self, "producer").attr("is_fast_file")(
                                 path_type(event.attr("dest_path"))));
        enqueue(self, event, true, dest);
    }, nb::arg("event"));
    queue.method("ensure_started", [](nb::handle self) { ensure_started(self); });
    queue.method("handle", [](nb::handle self) { handle(self); });
    queue.method("dispatch_deleted", [](nb::handle self, nb::handle events) {
        return dispatch_deleted(self, fs_text(events[0].attr("src_path")));
    }, nb::arg("events"));
    queue.method("dispatch_modified", [](nb::handle self, nb::handle events) {
        bool modification = false;
        for (nb::handle e : events) modification |= is_modification(e);
        return dispatch_modified(self, fs_text(events[0].attr("src_path")), modification);
    }, nb::arg("events"));
    queue.method("shutdown", [](nb::handle self) { shutdown(self); });
    queue.build(m);

    // ---- ProducerFactory
    qn::ClassBuilder factory("ProducerFactory", nb::tuple(), kModule);
    factory.classmethod("create", [](nb::handle, nb::handle core, nb::handle hooks) {
        return create_producer(core, hooks);
    }, nb::arg("cls"), nb::arg("core").none(), nb::arg("hooks").none());
    factory.build(m);

    // The watcher's threads end before the interpreter does.
    qn::import("atexit").attr("register")(nb::cpp_function([] { stop_all(); }, nb::name("stop_file_watcher")));
}
