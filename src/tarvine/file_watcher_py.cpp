// Python face of quillon.tarvine.file_watcher. The producers must be real
// Python classes: the watchdog producer derives from watchdog's handler
// class, and the base is an ABC.
#include "tarvine/file_watcher.hpp"

#include "module_names.hpp"
#include "tarvine/log_manager.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/pyclass.hpp"
#include "qn/record.hpp"
#include "qn/values.hpp"

#include <nanobind/stl/string.h>


namespace quillon::tarvine::file_watcher {

namespace {

constexpr const char *kModule = modules::tarvine_file_watcher;

nb::handle g_producer_kernel; // the kernel types, owned by the module
nb::handle g_queue_kernel;

void add_resolved(nb::handle self, const char *list, nb::handle path) {
    nb::object p = qn::kept_module("pathlib").attr("Path")(path).attr("absolute")().attr("resolve")();
    nb::getattr(self, list).attr("append")(p);
    self.attr("rebuild_globs")();
}

} // namespace

} // namespace quillon::tarvine::file_watcher

using namespace quillon::tarvine::file_watcher;

QUILLON_MODULE_INIT(tarvine, file_watcher) {
    namespace rec = qn::record;
    qn::set_all(m, {"EventQueue", "WatchdogProducer", "ProducerFactory", "FileEventProducer"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::tarvine::log_manager::create(nb::str(nb::getattr(m, "__name__")).c_str());
    set_logger(m.attr("logger"));
    nb::list observers;
    m.attr("_observers") = observers;
    set_observer_list(observers);
    nb::list readers;
    m.attr("_readers") = readers;
    set_reader_list(readers);

    // The watcher's library, and the standard modules it imports, come from
    // the interpreter's own library, never from a program file of the same name.
    nb::module_ events = qn::import_library("watchdog.events");
    qn::import_library("watchdog.observers");
    set_event_types(events.attr("FileModifiedEvent"), events.attr("FileCreatedEvent"), events.attr("FileClosedEvent"));
    m.attr("_modified_event") = events.attr("FileModifiedEvent");
    m.attr("_created_event") = events.attr("FileCreatedEvent");
    nb::object lock_type = qn::import("threading").attr("Lock");
    nb::object path_type = qn::kept_module("pathlib").attr("Path");

    nb::class_<ProducerKernel>(m, "_ProducerKernel", qn::gc_slots<ProducerKernel, &ProducerKernel::handlers, &ProducerKernel::wired_hooks>()).def(nb::init<>());
    nb::class_<QueueKernel>(m, "_QueueKernel", qn::gc_slots_visited<QueueKernel>()).def(nb::init<>());
    g_producer_kernel = m.attr("_ProducerKernel");
    g_queue_kernel = m.attr("_QueueKernel");
    set_kernel_types(g_producer_kernel, g_queue_kernel);

    m.def("event_fields", &event_fields, nb::arg("event"));

    nb::object list_type = rec::list_type(), set_type = rec::set_type();
    nb::object py_only = nb::cpp_function([] {
        nb::list l;
        l.append("py");
        return l;
    });
    auto derived = [](const char *name, nb::handle factory) {
        return rec::FieldDef{name, {}, {}, nb::borrow(factory), false};
    };
    // The C++ side of an instance: not a field of the record's own.
    auto kernel = [](nb::handle type) { return rec::FieldDef{"_kernel", {}, {}, nb::borrow(type), false, false, false}; };

    rec::ClassDef hooks{
        .name = "Hooks",
        .fields = {{"python_file_modified"}, {"other_file_modified"}, {"not_loaded_file_modified"}, {"file_deleted"}},
        .parent = "FileEventProducer",
    };
    rec::ClassDef base{
        .name = "FileEventProducer",
        .bases = {rec::Base(qn::import("abc").attr("ABC"))},
        .fields = {{"core"}, {"hooks"},
                   rec::FieldDef{"source_modules", {}, nb::none(), {}, false},
                   derived("watched_paths", list_type), derived("watched_extensions", py_only),
                   derived("ignored_paths", list_type), derived("include_globs", list_type),
                   derived("exclude_globs", list_type), derived("extra_files", set_type),
                   derived("handler_lock", lock_type), kernel(g_producer_kernel)},
        .members = {
            rec::method("parse_path_list", [](nb::handle, nb::handle value) { return parse_path_list(value); },
                        nb::arg("value")),
            rec::method("rebuild_globs", [](nb::handle self) { rebuild_globs(self); }),
            rec::method("add_watched_path", [](nb::handle self, nb::handle p) { add_resolved(self, "watched_paths", p); },
                        nb::arg("path")),
            rec::method("add_extension", [](nb::handle self, nb::handle ext) {
                nb::getattr(self, "watched_extensions").attr("append")(ext);
                self.attr("rebuild_globs")();
            }, nb::arg("extension")),
            rec::method("add_ignored_path", [](nb::handle self, nb::handle p) { add_resolved(self, "ignored_paths", p); },
                        nb::arg("path")),
            rec::method("on_file_deleted", [](nb::handle self, nb::handle p) { on_file_deleted(self, p); },
                        nb::arg("path")),
            rec::method("on_file_modified", [](nb::handle self, nb::handle p) { on_file_modified(self, p); },
                        nb::arg("path")),
            rec::method("run_handler", [](nb::handle self, nb::handle h) { run_handler(self, h); }, nb::arg("handler")),
            rec::method("launch", [](nb::handle) {}),
            rec::method("stop", [](nb::handle) {}),
            rec::method("report_loaded_modules", [](nb::handle self, nb::handle n) { report_loaded_modules(self, n); },
                        nb::arg("count")),
            rec::method("is_watched", [](nb::handle self, nb::handle f) { return is_watched(self, f); }, nb::arg("file")),
            rec::method("is_relevant", [](nb::handle self, nb::handle f) { return is_relevant(self, f); },
                        nb::arg("file")),
            rec::method("is_fast_file", [](nb::handle self, nb::handle f, bool check) { return is_fast_file(self, f, check); },
                        nb::arg("file"), nb::arg("check_watched") = true),
        },
        .post_init = &post_init_base,
    };
    for (const rec::Member &member : base.members)
        set_own(qn::detail::intern_forever(member.name), member.value);

    rec::ClassDef watchdog{
        .name = "WatchdogProducer",
        .bases = {rec::Base(events.attr("FileSystemEventHandler")), rec::Base("FileEventProducer")},
        .fields = {rec::FieldDef{"observer", {}, nb::none(), {}, false, true, false},
                   rec::FieldDef{"event_queue", {}, nb::none(), {}, false, true, false}},
        .members = {
            // The observer keeps its handlers in sets.
            rec::method("__hash__", [](nb::handle self) {
                Py_hash_t h = PyObject_Hash(nb::getattr(nb::getattr(self, "core"), "project_root").ptr());
                if (h == -1 && PyErr_Occurred()) throw nb::python_error();
                return static_cast<long long>(h);
            }),
            rec::method("launch", [](nb::handle self) { launch(self); }),
            rec::method("stop", [](nb::handle self, nb::args, nb::kwargs) { nb::getattr(self, "observer").attr("stop")(); }),
            rec::method("dispatch", [](nb::handle self, nb::handle e) { dispatch(self, e); }, nb::arg("event")),
            rec::method("on_any_event", [](nb::handle self, nb::handle e) { on_any_event(self, e); }, nb::arg("event")),
        },
        .post_init = &watchdog_post_init,
        .hash = rec::Hash::Inherit,
    };
    rec::ClassDef ide{
        .name = "IdeProducer",
        .bases = {rec::Base("FileEventProducer")},
        .members = {rec::method("on_file_modified", [](nb::handle self, nb::handle p) { ide_on_file_modified(self, p); },
                                nb::arg("path"))},
        .post_init = &ide_post_init,
    };
    rec::ClassDef queue{
        .name = "EventQueue",
        .fields = {{"producer"}, kernel(g_queue_kernel)},
        .members = {
            rec::attribute("flush_lock", lock_type()),
            rec::property("pending_events", [](nb::handle self) { return pending_events(self); }),
            rec::property("processor_thread", [](nb::handle self) -> nb::object {
                nb::object t = queue_kernel(self).worker->thread;
                return t.is_valid() ? t : nb::none();
            }),
            rec::method("enqueue", [path_type](nb::handle self, nb::handle event) {
                bool moved = nb::cast<std::string>(nb::str(event.attr("event_type"))) == "moved";
                bool dest = moved && qn::truthy(nb::getattr(self, "producer").attr("is_fast_file")(
                                         path_type(event.attr("dest_path"))));
                enqueue(self, event, true, dest);
            }, nb::arg("event")),
            rec::method("ensure_started", [](nb::handle self) { ensure_started(self); }),
            rec::method("handle", [](nb::handle self) { handle(self); }),
            rec::method("dispatch_deleted", [](nb::handle self, nb::handle events) {
                return dispatch_deleted(self, fs_text(events[0].attr("src_path")));
            }, nb::arg("events")),
            rec::method("dispatch_modified", [](nb::handle self, nb::handle events) {
                bool modification = false;
                for (nb::handle e : events) modification |= is_modification(e);
                return dispatch_modified(self, fs_text(events[0].attr("src_path")), modification);
            }, nb::arg("events")),
            rec::method("shutdown", [](nb::handle self) { shutdown(self); }),
        },
    };
    // IdeProducer is bound too, but not exported: the factory is the way to it.
    rec::build(m, {base, hooks, watchdog, ide, queue});
    Classes classes{m.attr("EventQueue"), m.attr("WatchdogProducer"), m.attr("IdeProducer"),
                    events.attr("FileSystemEventHandler")};
    // The pruned forms of the inotify backend's emitter and watch group, when
    // the observers' module chose that backend and it has the walk they replace.
    nb::object inotify = qn::import("sys").attr("modules").attr("get")("watchdog.observers.inotify");
    if (!inotify.is_none() && nb::hasattr(inotify, "InotifyWatchGroup") && nb::hasattr(inotify, "InotifyEmitter") &&
        nb::hasattr(inotify, "InotifyObserver") &&
        nb::hasattr(inotify.attr("InotifyWatchGroup"), "_add_all_callbacks") &&
        nb::hasattr(inotify.attr("InotifyWatchGroup"), "_add_callback") &&
        nb::hasattr(inotify.attr("InotifyEmitter"), "get_event_mask_from_filter")) {
        qn::ClassBuilder group("_PrunedWatchGroup", nb::make_tuple(inotify.attr("InotifyWatchGroup")), kModule);
        group.method("_add_all_callbacks", [](nb::handle self, nb::handle path) { pruned_add_all_callbacks(self, path); },
                     nb::arg("path"));
        classes.pruned_group = group.build(m);
        qn::ClassBuilder emitter("_PrunedEmitter", nb::make_tuple(inotify.attr("InotifyEmitter")), kModule);
        emitter.method("__init__", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            pruned_emitter_init(self, args, kwargs);
        });
        emitter.method("on_thread_start", [](nb::handle self) { pruned_emitter_thread_start(self); });
        classes.pruned_emitter = emitter.build(m);
        classes.inotify_observer = inotify.attr("InotifyObserver");
        classes.inotify_emitter = inotify.attr("InotifyEmitter");
        m.attr("_inotify_observer") = classes.inotify_observer; // kept alive by the module
        m.attr("_inotify_emitter") = classes.inotify_emitter;
        // The reader whose read lowers the switch interval when the system
        // wakes it with a kept file's events, when the backend's reader
        // reads through the operation it replaces.
        nb::object inotify_c = qn::import("sys").attr("modules").attr("get")("watchdog.observers.inotify_c");
        if (!inotify_c.is_none() && nb::hasattr(inotify_c, "InotifyFD") &&
            nb::hasattr(inotify_c.attr("InotifyFD"), "_read_event_buffer") &&
            nb::hasattr(inotify_c.attr("InotifyFD"), "_close_resources")) {
            nb::object fd_class = inotify_c.attr("InotifyFD");
            set_reader_base(fd_class);
            m.attr("_inotify_fd_class") = fd_class; // kept alive by the module
            qn::ClassBuilder reader("_UrgentInotifyFD", nb::make_tuple(fd_class), kModule);
            reader.method("__init__", [](nb::handle self, nb::handle suffixes, nb::handle names) {
                reader_init(self, suffixes, names);
            }, nb::arg("suffixes") = nb::tuple(), nb::arg("names") = nb::tuple());
            reader.method("_read_event_buffer", [](nb::handle self, size_t size, nb::handle timeout_ms) {
                return reader_read(self, size, timeout_ms);
            }, nb::arg("event_buffer_size"), nb::arg("timeout_ms").none() = nb::none());
            reader.method("run", [](nb::handle self) { reader_run(self); });
            classes.urgent_reader = reader.build(m);
        }
    }
    set_classes(classes);

    // A plain class, no record.
    qn::ClassBuilder factory("ProducerFactory", nb::tuple(), kModule);
    factory.classmethod("create", [](nb::handle, nb::handle core, nb::handle hooks) {
        return create_producer(core, hooks);
    }, nb::arg("cls"), nb::arg("core").none(), nb::arg("hooks").none());
    factory.build(m);

    // The watcher's threads end before the interpreter does.
    qn::import("atexit").attr("register")(nb::cpp_function([] { stop_all(); }, nb::name("stop_file_watcher")));
}
