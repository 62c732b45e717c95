// The producers: the watchdog producer, which filters the observer's events
// on the observer's thread and queues the relevant ones, and the IDE
// producer, which the IDE tells of each save.
#include "tarvine/file_watcher.hpp"
#include "tarvine/debugger_patches.hpp"

#include "seams.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/console.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/log_manager.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/paths.hpp"
#include "qn/pylib.hpp"
#include "qn/threads.hpp"
#include "qn/values.hpp"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

namespace quillon::tarvine::file_watcher {

namespace errors = tarvine::errors;

namespace {

bool is_dir(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool under(const std::string &path, const std::string &root) {
    if (root == "/") return true;
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// A folder none of whose contents the rules could ever take: an ignored
// folder, venv, __pycache__ or a hidden one. Its subtree is never walked.
bool pruned(const WatchRules &rules, const std::string &dir) {
    return rules.exclude.matches(dir + "/a.py", rules.exclude_globs);
}

// The folders in `dir`, links to folders only when they are followed.
std::vector<std::string> subfolders(const std::string &dir, bool follow_links) {
    std::vector<std::string> out;
    DIR *d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string full = dir == "/" ? "/" + name : dir + "/" + name;
        bool folder = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN || (follow_links && e->d_type == DT_LNK)) {
            struct stat st;
            int r = follow_links ? ::stat(full.c_str(), &st) : ::lstat(full.c_str(), &st);
            folder = r == 0 && S_ISDIR(st.st_mode);
        }
        if (folder) out.push_back(full);
    }
    ::closedir(d);
    return out;
}

// A path of the same kind (bytes or str) as `like`.
nb::object path_like(nb::handle like, const std::string &text) {
    if (PyBytes_Check(like.ptr()))
        return nb::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    return text_object(text);
}

// The rules of the producer a pruned watch serves, or none once it is gone.
std::shared_ptr<const WatchRules> watcher_rules(nb::handle holder) {
    nb::object weak = nb::getattr(holder, "_watcher", nb::none());
    if (weak.is_none()) return nullptr;
    nb::handle producer = PyWeakref_GetObject(weak.ptr()); // borrowed
    if (producer.is_none()) return nullptr;
    return producer_kernel(producer).rules;
}

// `root` is the group's path: the folders below are named in its kind.
void watch_below(nb::handle group, nb::handle root, const std::string &dir, const WatchRules *rules,
                 bool follow_links) {
    for (const std::string &child : subfolders(dir, follow_links)) {
        if (rules && pruned(*rules, child)) continue;
        group.attr("_add_callback")(path_like(root, child));
        watch_below(group, root, child, rules, follow_links);
    }
}

// Observers launched, stopped by the exit hook; the list is owned by the
// module (its `_observers`).
nb::handle g_observers;
// Our inotify readers, started with their producer (before any launch), and
// stopped by the exit hook too: one left waiting would wake in the
// interpreter's end. Owned by the module (its `_readers`).
nb::handle g_readers;
Classes g_classes; // borrowed from the module, which lives for the process

bool limit_text(nb::handle strerror) {
    if (strerror.is_none()) return false;
    std::string text = nb::cast<std::string>(nb::str(strerror));
    return text.find("inotify instance limit reached") != std::string::npos ||
           text.find("inotify watch limit reached") != std::string::npos;
}

// Runs an observer call; an OS error is shown to the user. When a limit of
// the system is reached nothing can be watched, so the run ends as it
// would with no watcher able to start, with the system's text.
template <typename F>
void observer_call(nb::handle self, F &&body) {
    try {
        body();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        nb::object error = qn::take_exception(e);
        nb::object strerror = nb::getattr(error, "strerror", nb::none());
        // Started emitters would fill a queue nobody reads.
        errors::run_defensive([&] { nb::getattr(self, "observer").attr("stop")(); }, false);
        nb::object text = strerror.is_none() ? nb::object(nb::str(error)) : strerror;
        if (limit_text(strerror)) {
            log().user_msg(text, {}, true);
            utils::common::exit_process(nb::int_(1));
        }
        log().error(nb::str("Watchdog failed to start: {}").format(text));
        log().user_msg(nb::str("File watching failed to start: {}").format(text), {}, true);
    }
}

// The event classes dispatch keeps. Given to the observer, it asks the
// system for those alone: a file being opened, or closed after reading
// (every import of a watched module), wakes no thread. The close of a
// write tells when a save is whole.
nb::list kept_event_classes() {
    nb::module_ events = qn::import("watchdog.events");
    nb::list classes;
    for (const char *name : {"FileModifiedEvent", "DirModifiedEvent", "FileCreatedEvent", "DirCreatedEvent",
                             "FileMovedEvent", "DirMovedEvent", "FileDeletedEvent", "DirDeletedEvent",
                             "FileClosedEvent"})
        classes.append(events.attr(name));
    return classes;
}

// Whether the observer reports the close of a write (inotify does).
bool reports_closes(nb::handle observer) {
    return g_classes.inotify_observer.is_valid() &&
           Py_TYPE(observer.ptr()) == reinterpret_cast<PyTypeObject *>(g_classes.inotify_observer.ptr());
}

// The observer's threads (itself, its emitters, the inotify reader and the
// reader's helpers) are the runtime's: the IDE's debugger neither lists nor
// suspends them, so a save is applied while a breakpoint holds the program.
void hide_observer_threads(nb::handle observer) {
    debugger::hide_thread(observer);
    for (nb::handle emitter : nb::getattr(observer, "emitters", nb::tuple())) debugger::hide_thread(emitter);
    nb::object reader = nb::getattr(observer, "_inotify_fd", nb::none());
    if (!reader.is_none()) debugger::hide_thread(reader);
}

void schedule(nb::handle self, const std::string &dir, bool recursive) {
    ProducerKernel &k = producer_kernel(self);
    {
        debugger::HiddenThreadStarts starts("watchdog");
        qn::AsyncSignalsBlocked blocked; // inherited by the threads started here
        nb::getattr(self, "observer").attr("schedule")(self, text_object(dir), nb::arg("recursive") = recursive,
                                                       nb::arg("event_filter") = kept_event_classes());
    }
    hide_observer_threads(nb::getattr(self, "observer"));
    if (recursive) k.deep_targets.push_back(dir);
    else k.flat_targets.insert(dir);
}

// Whether the recursive watch of `root` reaches `dir`: a pruned folder on
// the way is not watched, nor anything below it.
bool reaches(const ProducerKernel &k, const std::string &root, const std::string &dir) {
    if (dir == root) return true;
    if (!under(dir, root)) return false;
    if (!k.pruning) return true;
    for (size_t at = dir.find('/', root == "/" ? 1 : root.size() + 1);; at = dir.find('/', at + 1)) {
        if (pruned(*k.rules, at == std::string::npos ? dir : dir.substr(0, at))) return false;
        if (at == std::string::npos) return true;
    }
}

bool covered(const ProducerKernel &k, const std::string &dir) {
    for (const std::string &root : k.deep_targets)
        if (reaches(k, root, dir)) return true;
    return false;
}

void schedule_flat(nb::handle self, const std::string &dir) {
    ProducerKernel &k = producer_kernel(self);
    if (!covered(k, dir) && !k.flat_targets.count(dir)) schedule(self, dir, false);
}

std::string parent_of(const std::string &path) {
    return path.substr(0, std::max<size_t>(1, path.find_last_of('/')));
}

// One recursive watch per watched folder that no other one reaches: the
// number of watches, and of the observer's threads, follows the settings,
// not the number of folders in the project.
void schedule_all(nb::handle self) {
    ProducerKernel &k = producer_kernel(self);
    for (nb::handle w : nb::getattr(self, "watched_paths")) {
        std::string path = fs_text(w);
        struct stat st;
        bool exists = ::stat(path.c_str(), &st) == 0;
        if (!exists) {
            nb::object watching_path = seams::consts_value("user_msg").attr("watching_path");
            // The user sees their path; the record (which may travel) has it sanitised.
            utils::console::print_message(nb::str(watching_path(w)));
            log().info(nb::str(watching_path(sanitizing::path_of(w))));
            continue;
        }
        if (!S_ISDIR(st.st_mode)) schedule_flat(self, parent_of(path)); // the rules pick the file
        else if (!covered(k, path)) schedule(self, path, true);
    }
    // Forced files outside the watched folders are watched too.
    for (const std::string &file : k.rules->extra_files) {
        std::string parent = parent_of(file);
        if (is_dir(parent)) schedule_flat(self, parent);
    }
}

// A relevance test on the observer's thread: a failure drops the event.
bool relevant(nb::handle self, nb::handle path) {
    bool result = false;
    errors::run_error_guarded([&] {
        try {
            nb::object p = qn::make_path(path);
            IsFastFile *direct = direct_is_fast_file(self);
            result = direct ? direct(self, p, true) : qn::truthy(self.attr("is_fast_file")(p));
        } catch (nb::python_error &e) {
            // A symlink loop names no file that could be the user's code.
            if (!e.matches(PyExc_RuntimeError)) throw;
            nb::object error = qn::take_exception(e);
            log().debug(nb::str("Cannot resolve {}: {}").format(sanitizing::path_of(path), error));
        }
    });
    return result;
}

// The inotify observer's emitters are made pruning when its backend is the
// one the pruned classes were built on; any other observer watches whole
// trees and the rules drop what they do not take.
void use_pruned_watches(nb::handle self, nb::handle observer) {
    if (!g_classes.pruned_emitter.is_valid()) return;
    if (Py_TYPE(observer.ptr()) != reinterpret_cast<PyTypeObject *>(g_classes.inotify_observer.ptr())) return;
    nb::object kind = nb::getattr(observer, "_emitter_class", nb::none());
    nb::object kwargs = nb::getattr(observer, "_emitter_kwargs", nb::none());
    if (!kind.is(g_classes.inotify_emitter) || !PyDict_Check(kwargs.ptr())) return;
    // Held weakly: the observer belongs to the producer.
    PyObject *weak = PyWeakref_NewRef(self.ptr(), nullptr); // new reference
    if (!weak) throw nb::python_error();
    kwargs[nb::str("watcher")] = nb::steal(weak);
    nb::setattr(observer, "_emitter_class", g_classes.pruned_emitter);
    producer_kernel(self).pruning = true;
}

// The inotify observer reads the system's events through our reader, given
// to it before its first watch makes it one of its own.
void use_urgent_reader(nb::handle self, nb::handle observer) {
    if (!g_classes.urgent_reader.is_valid() || !g_classes.inotify_observer.is_valid()) return;
    if (Py_TYPE(observer.ptr()) != reinterpret_cast<PyTypeObject *>(g_classes.inotify_observer.ptr())) return;
    nb::object kwargs = nb::getattr(observer, "_emitter_kwargs", nb::none());
    if (!nb::getattr(observer, "_inotify_fd", nb::int_(0)).is_none() || !PyDict_Check(kwargs.ptr())) return;
    nb::list suffixes, names;
    for (nb::handle ext : nb::getattr(self, "watched_extensions"))
        suffixes.append(nb::str(".") + nb::str(ext));
    auto base_name = [](const std::string &path) { return path.substr(path.find_last_of('/') + 1); };
    for (const std::string &file : producer_kernel(self).rules->extra_files) names.append(text_object(base_name(file)));
    for (nb::handle w : nb::getattr(self, "watched_paths")) {
        std::string path = fs_text(w);
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) names.append(text_object(base_name(path)));
    }
    nb::object reader = g_classes.urgent_reader(suffixes, names);
    {
        debugger::HiddenThreadStarts starts("watchdog");
        qn::AsyncSignalsBlocked blocked; // inherited by the threads started here
        qn::threading::start(reader);
    }
    PyList_Append(g_readers.ptr(), reader.ptr());
    nb::setattr(observer, "_inotify_fd", reader);
    kwargs[nb::str("inotify_fd")] = reader;
}

} // namespace

// ---- the pruned emitter and its watch group -------------------------------------
// A recursive inotify watch adds a kernel watch for every folder below its
// root, found by a walk on the thread that starts the observer: a venv or a
// .git below the project costs thousands of watches, most of the start, and
// wake-ups for events the rules drop. The pruned group's walk skips the
// folders whose contents the rules never take, also when they appear later.

void pruned_emitter_init(nb::handle self, nb::args args, nb::kwargs kwargs) {
    // kwargs.pop("watcher", None)
    nb::object watcher = nb::none();
    if (PyObject *given = PyDict_GetItemWithError(kwargs.ptr(), nb::str("watcher").ptr())) { // borrowed
        watcher = nb::borrow(given);
        if (PyDict_DelItemString(kwargs.ptr(), "watcher") < 0) throw nb::python_error();
    } else if (PyErr_Occurred()) {
        throw nb::python_error();
    }
    nb::setattr(self, "_watcher", watcher);
    g_classes.inotify_emitter.attr("__init__")(self, *args, **kwargs);
}

void pruned_emitter_thread_start(nb::handle self) {
    auto *cls = reinterpret_cast<PyTypeObject *>(g_classes.pruned_group.ptr());
    nb::object watch = self.attr("watch");
    // cls.__new__(cls), then cls.__init__(group, ...): the group is made
    // before its initialiser runs.
    nb::object group = qn::checked_new(cls->tp_new(cls, nb::tuple().ptr(), nullptr));
    // Set before the initialiser, whose first walk reads it.
    nb::setattr(group, "_watcher", nb::getattr(self, "_watcher"));
    // os.fsencode(watch.path)
    nb::object path = qn::fs_path(watch.attr("path"));
    if (PyUnicode_Check(path.ptr())) path = qn::checked_new(PyUnicode_EncodeFSDefault(path.ptr()));
    nb::tuple args = nb::make_tuple(self.attr("_inotify_fd"), path);
    nb::dict kwargs;
    kwargs["is_recursive"] = watch.attr("is_recursive");
    kwargs["event_mask"] = self.attr("get_event_mask_from_filter")();
    kwargs["follow_symlink"] = watch.attr("follow_symlink");
    if (cls->tp_init(group.ptr(), args.ptr(), kwargs.ptr()) < 0) throw nb::python_error();
    nb::setattr(self, "_inotify", group);
}

void pruned_add_all_callbacks(nb::handle group, nb::handle path) {
    std::string text = fs_text(path);
    std::shared_ptr<const WatchRules> rules = watcher_rules(group);
    // The root is watched whatever its name; a folder that appears below
    // it (a new __pycache__ at the first import) only when it is kept.
    nb::object root = group.attr("path");
    if (rules && !path.equal(root) && pruned(*rules, text)) return;
    bool folder = is_dir(text);
    group.attr("_add_callback")(path);
    if (folder && qn::truthy(group.attr("is_recursive")))
        watch_below(group, root, text, rules.get(), qn::truthy(group.attr("follow_symlink")));
}

// After the base's post-init (the family's hooks run base first).
void watchdog_post_init(nb::handle self) {
    log().info("Creating WatchdogProducer");
    nb::object observer = seams::observer_class()();
    nb::setattr(observer, "daemon", nb::handle(Py_True));
    nb::setattr(self, "observer", observer);
    use_pruned_watches(self, observer);
    nb::object queue = g_classes.event_queue(self);
    queue_kernel(queue).closes_reported = reports_closes(observer);
    nb::setattr(self, "event_queue", queue);
    observer_call(self, [&] {
        use_urgent_reader(self, observer);
        schedule_all(self);
    });
}

void launch(nb::handle self) {
    log().info("Starting Watchdog");
    nb::object observer = nb::getattr(self, "observer");
    observer_call(self, [&] {
        hide_observer_threads(observer);
        {
            debugger::HiddenThreadStarts starts("watchdog");
            qn::AsyncSignalsBlocked blocked;
            qn::threading::start(observer);
        }
        PyList_Append(g_observers.ptr(), observer.ptr());
        hide_observer_threads(observer);
    });
}

void dispatch(nb::handle self, nb::handle event) {
    static const char *kKept[] = {"modified", "deleted", "moved", "created", "closed"};
    std::string type = nb::cast<std::string>(nb::str(event.attr("event_type")));
    if (std::none_of(std::begin(kKept), std::end(kKept), [&](const char *t) { return type == t; })) return;
    // A folder is never a module; the observer watches new ones itself.
    if (qn::truthy(event.attr("is_directory"))) return;
    bool keep = relevant(self, event.attr("src_path"));
    if (!keep && type == "moved") keep = relevant(self, event.attr("dest_path"));
    if (!keep) return;
    g_classes.event_handler.attr("dispatch")(self, event);
}

void on_any_event(nb::handle self, nb::handle event) {
    errors::run_error_guarded([&] {
        nb::object queue = nb::getattr(self, "event_queue");
        bool moved = nb::cast<std::string>(nb::str(event.attr("event_type"))) == "moved";
        bool src = !moved || relevant(self, event.attr("src_path"));
        bool dest = moved && relevant(self, event.attr("dest_path"));
        enqueue(queue, event, src, dest);
    });
}

void ide_post_init(nb::handle self) {
    log().info("Creating IdeProducer");
}

void ide_on_file_modified(nb::handle self, nb::handle path) {
    // The IDE may name any file; only the user's code (or a loaded module)
    // is classified.
    IsFastFile *direct = direct_is_fast_file(self);
    bool handled = direct ? direct(self, path, true) : qn::truthy(self.attr("is_fast_file")(path));
    if (!handled && module_symbol(self, path).is_none()) {
        log().info(nb::str("Ignoring reported file {}: not watched.").format(sanitizing::path_of(path)));
        return;
    }
    on_file_modified(self, path);
}

nb::object create_producer(nb::handle core, nb::handle hooks) {
    bool ide = qn::truthy(seams::env().attr("ide").attr("type"));
    return (ide ? g_classes.ide_producer : g_classes.watchdog_producer)(core, hooks);
}

void set_observer_list(nb::handle list) { g_observers = list; }

void set_reader_list(nb::handle list) { g_readers = list; }

void set_classes(const Classes &classes) { g_classes = classes; }

void stop_all_observers() {
    if (!g_observers) return;
    nb::list observers = nb::steal<nb::list>(PySequence_List(g_observers.ptr()));
    if (PyList_SetSlice(g_observers.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw nb::python_error();
    for (nb::handle observer : observers) {
        errors::run_defensive([&] {
            observer.attr("stop")();
            qn::threading::join(observer, 0.5);
        }, false);
    }
    if (!g_readers) return;
    nb::list readers = nb::steal<nb::list>(PySequence_List(g_readers.ptr()));
    if (PyList_SetSlice(g_readers.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw nb::python_error();
    for (nb::handle reader : readers) {
        errors::run_defensive([&] {
            if (!qn::threading::is_alive(reader)) return;
            reader.attr("stop")();
            qn::threading::join(reader, 0.5);
        }, false);
    }
}

} // namespace quillon::tarvine::file_watcher
