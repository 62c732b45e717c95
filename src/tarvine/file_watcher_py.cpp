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
#include "qn/pylib.hpp"
#include "qn/library_calls.hpp"
#include "qn/record.hpp"
#include "qn/values.hpp"

#include <nanobind/stl/string.h>


namespace quillon::tarvine::file_watcher {

namespace {

// Describes the watcher's Python classes and ties their methods to the C++ functions that do the
// work. Module init first hands the logger, the observer and reader lists and the event types to
// the C++ side, then builds the producers and the queue. After that it looks at the backend
// watchdog has loaded and, where the expected members exist, derives its own emitter, watch group
// and reader from it. The classes gathered on the way are handed over together by set_classes,
// before the factory is built, and the exit hook is registered last.
constexpr const char *kModule = modules::tarvine_file_watcher;

// Appends to the list attribute named by `list`, then rebuilds, since the rules do not follow the
// list by themselves. The path is made absolute before it is resolved, so a relative path is fixed
// at the time of the call. A path added twice is listed twice.
void add_resolved(nb::handle self, const char *list, nb::handle path) {
    nb::object p = qn::lib::resolved_path(qn::lib::absolute_path(path));
    if (PyList_Append(nb::getattr(self, list).ptr(), p.ptr()) < 0) throw nb::python_error();
    call_rebuild_globs(self);
}

// sys.modules.get(name): the module when it is loaded, else None.
nb::object loaded_module(const char *name) {
    // Looks the module up instead of importing it, so asking about a backend never loads one.
    nb::handle modules = qn::sys_now("modules");
    nb::object key = nb::str(name);
    PyObject *module = PyDict_GetItemWithError(modules.ptr(), key.ptr()); // borrowed
    // A null result means either a missing key or a failed lookup; only the error indicator tells
    // them apart.
    if (!module && PyErr_Occurred()) throw nb::python_error();
    // Takes a reference of its own, so the module outlives a later removal from sys.modules. An
    // entry that is itself None reads as not loaded.
    return module ? nb::borrow(module) : nb::none();
}

} // namespace

} // namespace quillon::tarvine::file_watcher

using namespace quillon::tarvine::file_watcher;

QUILLON_MODULE_INIT(tarvine, file_watcher) {
    namespace rec = qn::record;
    qn::set_all(m, {"EventQueue", "WatchdogProducer", "ProducerFactory", "FileEventProducer"});
    qn::mark_runtime(m);
    // The text belongs to the temporary str, which lives until the end of this statement; keeping
    // the pointer any longer would leave it dangling.
    nb::object logger = quillon::tarvine::log_manager::create(nb::str(nb::getattr(m, "__name__")).c_str());
    qn::add_constant(m, "logger", logger);
    set_logger(logger);
    nb::list observers;
    qn::add_constant(m, "_observers", observers);
    // C++ gets the very list that Python sees as `_observers`, so replacing the module attribute
    // would part the two. The readers' list below works the same way.
    set_observer_list(observers);
    nb::list readers;
    qn::add_constant(m, "_readers", readers);
    set_reader_list(readers);

    // The watcher's library, and the standard modules it imports, come from
    // the interpreter's own library, never from a program file of the same name.
    nb::module_ events = qn::import_library("watchdog.events");
    // Imported for its effect: loading this module picks the platform's backend, which the lookups
    // in sys.modules further down then find.
    qn::import_library("watchdog.observers");
    nb::object modified_event = events.attr("FileModifiedEvent"), created_event = events.attr("FileCreatedEvent");
    set_event_types(modified_event, created_event, events.attr("FileClosedEvent"));
    qn::add_constant(m, "_modified_event", modified_event);
    qn::add_constant(m, "_created_event", created_event);
    nb::object lock_type = qn::import("threading").attr("Lock");

    m.def("event_fields", &event_fields, nb::arg("event"));

    nb::object list_type = rec::list_type(), set_type = rec::set_type();
    // Makes a new list on each call, so an extension added to one producer does not show up in
    // another's list.
    nb::object py_only = nb::cpp_function([] {
        nb::list l;
        l.append("py");
        return l;
    });
    auto derived = [](const char *name, nb::handle factory) {
        return rec::FieldDef{name, {}, {}, nb::borrow(factory), false};
    };

    // The parent makes this `FileEventProducer.Hooks`. The four fields have no default, so each
    // hook has to be given.
    rec::ClassDef hooks{
        .name = "Hooks",
        .fields = {{"python_file_modified"}, {"other_file_modified"}, {"not_loaded_file_modified"}, {"file_deleted"}},
        .parent = "FileEventProducer",
    };
    // `launch` and `stop` have empty bodies here, so a producer with nothing to start, such as
    // IdeProducer, can still be launched and stopped. The lists, the set and the lock come from
    // callables, not from ready values that producers would share.
    rec::ClassDef base{
        .name = "FileEventProducer",
        .bases = {rec::Base(qn::import("abc").attr("ABC"))},
        .fields = {{"core"}, {"hooks"},
                   rec::FieldDef{"source_modules", {}, nb::none(), {}, false},
                   derived("watched_paths", list_type), derived("watched_extensions", py_only),
                   derived("ignored_paths", list_type), derived("include_globs", list_type),
                   derived("exclude_globs", list_type), derived("extra_files", set_type),
                   derived("handler_lock", lock_type)},
        .members = {
            rec::method("parse_path_list", [](nb::handle, nb::handle value) { return parse_path_list(value); },
                        nb::arg("value")),
            rec::method("rebuild_globs", &rebuild_globs),
            rec::method("add_watched_path", [](nb::handle self, nb::handle p) { add_resolved(self, "watched_paths", p); },
                        nb::arg("path")),
            rec::method("add_extension", [](nb::handle self, nb::handle ext) {
                // The extension is stored as given. The default entry is "py", without a dot, and
                // nothing here strips one from a new entry.
                if (PyList_Append(nb::getattr(self, "watched_extensions").ptr(), ext.ptr()) < 0) throw nb::python_error();
                call_rebuild_globs(self);
            }, nb::arg("extension")),
            rec::method("add_ignored_path", [](nb::handle self, nb::handle p) { add_resolved(self, "ignored_paths", p); },
                        nb::arg("path")),
            rec::method("on_file_deleted", [](nb::handle self, nb::handle p) { on_file_deleted(self, p); },
                        nb::arg("path")),
            // Registered as the functions themselves: C++ callers take them
            // through their Overrides (direct_on_file_modified and its kin).
            rec::method("on_file_modified", &on_file_modified, nb::arg("path")),
            rec::method("run_handler", &run_handler, nb::arg("handler")),
            rec::method("launch", [](nb::handle) {}),
            rec::method("stop", [](nb::handle) {}),
            rec::method("report_loaded_modules", [](nb::handle self, nb::handle n) { report_loaded_modules(self, n); },
                        nb::arg("count")),
            rec::method("is_watched", &is_watched, nb::arg("file")),
            rec::method("is_relevant", [](nb::handle self, nb::handle f) { return is_relevant(self, f); },
                        nb::arg("file")),
            rec::method("is_fast_file", &is_fast_file, nb::arg("file"), nb::arg("check_watched") = true),
        },
        .post_init = &post_init_base,
        .kernel = rec::kernel_def<ProducerKernel>("file event producer"),
    };

    // Watchdog's handler class comes first among the bases, but `dispatch` and `on_any_event` are
    // defined on this class itself and so win over the handler's own. The observer calls
    // `dispatch` for each event.
    rec::ClassDef watchdog{
        .name = "WatchdogProducer",
        .bases = {rec::Base(events.attr("FileSystemEventHandler")), rec::Base("FileEventProducer")},
        .fields = {rec::FieldDef{"observer", {}, nb::none(), {}, false, true, false},
                   rec::FieldDef{"event_queue", {}, nb::none(), {}, false, true, false}},
        .members = {
            // The observer keeps its handlers in sets.
            rec::method("__hash__", [](nb::handle self) {
                // Producers whose cores have equal project roots hash alike. The root must not
                // change while an observer holds the producer, or the lookup in its sets would
                // miss it.
                Py_hash_t h = PyObject_Hash(nb::getattr(nb::getattr(self, "core"), "project_root").ptr());
                // Python reserves -1 for a failed hash, so this is where an unhashable root is
                // raised.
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
    // Has no observer or queue field. It replaces only `on_file_modified`; the tests, the deletion
    // path and the handler thread's entry are the base's.
    rec::ClassDef ide{
        .name = "IdeProducer",
        .bases = {rec::Base("FileEventProducer")},
        .members = {rec::method("on_file_modified", &ide_on_file_modified, nb::arg("path"))},
        .post_init = &ide_post_init,
    };
    // `lock_type()` is called right here, so a single lock is made with the class description,
    // unlike the producers' `handler_lock`, whose field is given the lock type itself.
    rec::ClassDef queue{
        .name = "EventQueue",
        .fields = {{"producer"}},
        .members = {
            rec::attribute("flush_lock", lock_type()),
            rec::property("pending_events", [](nb::handle self) { return pending_events(self); }),
            rec::property("processor_thread", [](nb::handle self) -> nb::object {
                // Empty until the worker has a thread; an empty object has no Python value, so
                // None is returned for it.
                nb::object t = queue_kernel(self).worker->thread;
                return t.is_valid() ? t : nb::none();
            }),
            rec::method("enqueue", [](nb::handle self, nb::handle event) {
                bool moved = nb::cast<std::string>(nb::str(event.attr("event_type"))) == "moved";
                // Asked only for a move, the one event whose destination counts: renaming a
                // temporary file onto a.py tests a.py, while a plain write skips the test. Going
                // through the attribute lets a Python subclass's `is_fast_file` answer.
                bool dest = moved && qn::truthy(nb::getattr(self, "producer").attr("is_fast_file")(
                                         qn::make_path(event.attr("dest_path"))));
                // The source is passed as relevant without a test, so a caller from Python has to
                // have chosen the event already.
                enqueue(self, event, true, dest);
            }, nb::arg("event")),
            rec::method("ensure_started", [](nb::handle self) { ensure_started(self); }),
            rec::method("handle", [](nb::handle self) { handle(self); }),
            rec::method("dispatch_deleted", [](nb::handle self, nb::handle events) {
                // Only the first event's path is read: the events must share one path, and an
                // empty list raises.
                return dispatch_deleted(self, fs_text(events[0].attr("src_path")));
            }, nb::arg("events")),
            rec::method("dispatch_modified", [](nb::handle self, nb::handle events) {
                bool modification = false;
                // One modification in the group is enough: false, true, false gives true.
                for (nb::handle e : events) modification |= is_modification(e);
                return dispatch_modified(self, fs_text(events[0].attr("src_path")), modification);
            }, nb::arg("events")),
            rec::method("shutdown", [](nb::handle self) { shutdown(self); }),
        },
        .kernel = rec::kernel_def<QueueKernel>("event queue"),
    };
    // IdeProducer is bound too, but not exported: the factory is the way to it.
    rec::build(m, {base, hooks, watchdog, ide, queue});
    // Filled by position, in the order the struct declares. The inotify handles stay empty unless
    // the checks below succeed, and emptiness is how the rest learns that the backend is absent.
    Classes classes{m.attr("EventQueue"), m.attr("WatchdogProducer"), m.attr("IdeProducer"),
                    events.attr("FileSystemEventHandler")};
    // The pruned forms of the inotify backend's emitter and watch group, when
    // the observers' module chose that backend and it has the walk they replace.
    nb::object inotify = loaded_module("watchdog.observers.inotify");
    nb::object group_class, emitter_class;
    // All three names must exist before any is taken, so `group_class` and `emitter_class` are
    // either both set or both empty.
    if (!inotify.is_none() && nb::hasattr(inotify, "InotifyWatchGroup") && nb::hasattr(inotify, "InotifyEmitter") &&
        nb::hasattr(inotify, "InotifyObserver")) {
        group_class = inotify.attr("InotifyWatchGroup");
        emitter_class = inotify.attr("InotifyEmitter");
    }
    // Testing `group_class` alone covers `emitter_class` too. The operation to be replaced must
    // exist on the backend's class; otherwise the override would never be called.
    if (group_class.is_valid() && nb::hasattr(group_class, "_add_all_callbacks") &&
        nb::hasattr(group_class, "_add_callback") && nb::hasattr(emitter_class, "get_event_mask_from_filter")) {
        rec::Built pruned = rec::build(
            m, kModule, {rec::plain("_PrunedWatchGroup", {rec::Base(inotify.attr("InotifyWatchGroup"))},
                           {rec::method("_add_all_callbacks", &pruned_add_all_callbacks, nb::arg("path"))}),
                rec::plain("_PrunedEmitter", {rec::Base(inotify.attr("InotifyEmitter"))},
                           {rec::method("__init__", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                                pruned_emitter_init(self, args, kwargs);
                            }),
                            rec::method("on_thread_start", &pruned_emitter_thread_start)})});
        classes.pruned_group = pruned.at("_PrunedWatchGroup");
        classes.pruned_emitter = pruned.at("_PrunedEmitter");
        classes.inotify_observer = inotify.attr("InotifyObserver");
        classes.inotify_emitter = emitter_class;
        qn::add_constant(m, "_inotify_observer", classes.inotify_observer); // kept alive by the module
        qn::add_constant(m, "_inotify_emitter", classes.inotify_emitter);
        // The reader whose read lowers the switch interval when the system
        // wakes it with a kept file's events, when the backend's reader
        // reads through the operation it replaces.
        nb::object inotify_c = loaded_module("watchdog.observers.inotify_c");
        // Both arms are spelled as nb::object so that they share a type; the second is an empty
        // object, which the next test rejects.
        nb::object fd_class = !inotify_c.is_none() && nb::hasattr(inotify_c, "InotifyFD")
                                  ? nb::object(inotify_c.attr("InotifyFD"))
                                  : nb::object();
        // Nested in the emitter's block, so the reader is built only when the pruned emitter and
        // group are. If this test fails, those two remain in use and `urgent_reader` stays empty.
        if (fd_class.is_valid() && nb::hasattr(fd_class, "_read_event_buffer") &&
            nb::hasattr(fd_class, "_close_resources")) {
            set_reader_base(fd_class);
            qn::add_constant(m, "_inotify_fd_class", fd_class); // kept alive by the module
            rec::ClassDef reader = rec::plain(
                "_UrgentInotifyFD", {rec::Base(fd_class)},
                {rec::method("__init__", &reader_init, nb::arg("suffixes") = nb::tuple(), nb::arg("names") = nb::tuple()),
                 rec::method("_read_event_buffer", &reader_read, nb::arg("event_buffer_size"),
                             nb::arg("timeout_ms").none() = nb::none()),
                 rec::method("run", &reader_run)});
            // Has to be set before the build, so that each reader gets its ReaderKernel, whose
            // destructor gives back a switch interval still held.
            reader.kernel = rec::kernel_def<ReaderKernel>("inotify reader");
            classes.urgent_reader = rec::build(m, kModule, {reader}).at("_UrgentInotifyFD");
        }
    }
    set_classes(classes);

    // A plain class, no record.
    rec::build(m, kModule, {rec::plain("ProducerFactory", {},
                              {rec::classmethod("create", [](nb::handle, nb::handle core, nb::handle hooks) {
                                  // The class argument is ignored: calling `create` on a subclass
                                  // gives the same producer.
                                  return create_producer(core, hooks);
                              }, nb::arg("cls"), nb::arg("core").none(), nb::arg("hooks").none())})});

    // The watcher's threads end before the interpreter does.
    qn::import("atexit").attr("register")(nb::cpp_function([] { stop_all(); }, nb::name("stop_file_watcher")));
}
