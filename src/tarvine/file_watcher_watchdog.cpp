// The producers: the watchdog producer, which filters the observer's events
// on the observer's thread and queues the relevant ones, and the IDE
// producer, which the IDE tells of each save.
#include "tarvine/file_watcher.hpp"

#include "seams.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/console.hpp"
#include "tarvine/errors.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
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
    nb::str probe = text_object(dir + "/a.py");
    return qn::truthy(seams::glob_match(probe, rules.exclude_globs));
}

std::vector<std::string> subfolders(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string full = dir == "/" ? "/" + name : dir + "/" + name;
        // Linked folders are not followed, as a recursive watch does not.
        if (e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && is_dir(full))) out.push_back(full);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

struct Plan {
    std::vector<std::string> deep, flat;
};

// Watches `dir` whole when nothing below it is pruned; otherwise watches it
// alone and plans each subfolder that is not pruned. Returns whether `dir`
// is clean.
bool plan_folder(const WatchRules &rules, const std::string &dir, Plan &plan) {
    std::vector<std::string> children = subfolders(dir);
    std::vector<std::string> kept;
    bool clean = true;
    for (const std::string &child : children) {
        if (pruned(rules, child)) clean = false;
        else kept.push_back(child);
    }
    if (clean) {
        Plan inner;
        for (const std::string &child : kept) clean &= plan_folder(rules, child, inner);
        if (clean) {
            plan.deep.push_back(dir);
            return true;
        }
        plan.flat.push_back(dir);
        plan.deep.insert(plan.deep.end(), inner.deep.begin(), inner.deep.end());
        plan.flat.insert(plan.flat.end(), inner.flat.begin(), inner.flat.end());
        return false;
    }
    plan.flat.push_back(dir);
    for (const std::string &child : kept) plan_folder(rules, child, plan);
    return false;
}

// Observers launched, stopped by the exit hook; the list is owned by the
// module (its `_observers`).
nb::handle g_observers;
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
            logger().attr("user_msg")(text, nb::arg("print_message") = true);
            utils::common::exit_process(nb::int_(1));
        }
        logger().attr("error")(nb::str("Watchdog failed to start: {}").format(text));
        logger().attr("user_msg")(nb::str("File watching failed to start: {}").format(text),
                                  nb::arg("print_message") = true);
    }
}

// The event classes of the four event types dispatch keeps. Given to the
// observer, it asks the system for those alone: a file being opened or
// closed after reading (every import of a watched module) wakes no thread.
nb::list kept_event_classes() {
    nb::module_ events = qn::import("watchdog.events");
    nb::list classes;
    for (const char *name : {"FileModifiedEvent", "DirModifiedEvent", "FileCreatedEvent", "DirCreatedEvent",
                             "FileMovedEvent", "DirMovedEvent", "FileDeletedEvent", "DirDeletedEvent"})
        classes.append(events.attr(name));
    return classes;
}

void schedule(nb::handle self, const std::string &dir, bool recursive) {
    ProducerKernel &k = producer_kernel(self);
    nb::getattr(self, "observer").attr("schedule")(self, text_object(dir), nb::arg("recursive") = recursive,
                                                   nb::arg("event_filter") = kept_event_classes());
    if (recursive) k.deep_targets.push_back(dir);
    else k.flat_targets.insert(dir);
}

bool covered(const ProducerKernel &k, const std::string &dir) {
    for (const std::string &root : k.deep_targets)
        if (dir == root || under(dir, root)) return true;
    return false;
}

void schedule_folder(nb::handle self, const std::string &dir) {
    ProducerKernel &k = producer_kernel(self);
    if (covered(k, dir)) return;
    std::shared_ptr<const WatchRules> rules = k.rules;
    Plan plan;
    plan_folder(*rules, dir, plan);
    for (const std::string &d : plan.deep) schedule(self, d, true);
    for (const std::string &d : plan.flat)
        if (!k.flat_targets.count(d)) schedule(self, d, false);
}

void schedule_all(nb::handle self) {
    ProducerKernel &k = producer_kernel(self);
    for (nb::handle w : nb::getattr(self, "watched_paths")) {
        std::string path = fs_text(w);
        struct stat st;
        bool exists = ::stat(path.c_str(), &st) == 0;
        if (!exists) {
            nb::object msg = seams::consts_value("user_msg").attr("watching_path")(w);
            // The user sees their path; the record (which may travel) has it sanitised.
            utils::console::print_message(nb::str(msg));
            logger().attr("info")(nb::str(seams::consts_value("user_msg").attr("watching_path")(
                sanitizing::path_of(w))));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            schedule_folder(self, path);
        } else {
            // A watched file: its folder alone; the rules pick the file.
            std::string parent = path.substr(0, std::max<size_t>(1, path.find_last_of('/')));
            if (!covered(k, parent) && !k.flat_targets.count(parent)) schedule(self, parent, false);
        }
    }
    // Forced files outside the watched folders are watched too.
    for (const std::string &file : k.rules->extra_files) {
        std::string parent = file.substr(0, std::max<size_t>(1, file.find_last_of('/')));
        if (is_dir(parent) && !covered(k, parent) && !k.flat_targets.count(parent)) schedule(self, parent, false);
    }
}

// A relevance test on the observer's thread: a failure drops the event.
bool relevant(nb::handle self, nb::handle path) {
    bool result = false;
    errors::run_error_guarded([&] {
        try {
            nb::object p = qn::kept_module("pathlib").attr("Path")(path);
            result = own(self, qn::name<"is_fast_file">())
                         ? is_fast_file(self, p, true)
                         : qn::truthy(self.attr("is_fast_file")(p));
        } catch (nb::python_error &e) {
            // A symlink loop names no file that could be the user's code.
            if (!e.matches(PyExc_RuntimeError)) throw;
            nb::object error = qn::take_exception(e);
            logger().attr("debug")(nb::str("Cannot resolve {}: {}").format(sanitizing::path_of(path), error));
        }
    });
    return result;
}

// A folder made inside one that is watched alone gets its own watch.
void on_folder_appeared(nb::handle self, nb::handle path) {
    ProducerKernel &k = producer_kernel(self);
    std::string dir = fs_text(path);
    std::string parent = dir.substr(0, std::max<size_t>(1, dir.find_last_of('/')));
    if (!k.flat_targets.count(parent) || covered(k, dir) || pruned(*k.rules, dir)) return;
    observer_call(self, [&] { schedule_folder(self, dir); });
}

} // namespace

// After the base's post-init (the family's hooks run base first).
void watchdog_post_init(nb::handle self) {
    logger().attr("info")("Creating WatchdogProducer");
    nb::object observer = seams::observer_class()();
    nb::setattr(observer, "daemon", nb::handle(Py_True));
    nb::setattr(self, "observer", observer);
    nb::setattr(self, "event_queue", g_classes.event_queue(self));
    observer_call(self, [&] { schedule_all(self); });
}

void launch(nb::handle self) {
    logger().attr("info")("Starting Watchdog");
    nb::object observer = nb::getattr(self, "observer");
    observer_call(self, [&] {
        observer.attr("start")();
        PyList_Append(g_observers.ptr(), observer.ptr());
    });
}

void dispatch(nb::handle self, nb::handle event) {
    static const char *kKept[] = {"modified", "deleted", "moved", "created"};
    std::string type = nb::cast<std::string>(nb::str(event.attr("event_type")));
    if (std::none_of(std::begin(kKept), std::end(kKept), [&](const char *t) { return type == t; })) return;
    if (qn::truthy(event.attr("is_directory"))) {
        // A folder is never a module; a new one may need a watch.
        errors::run_error_guarded([&] {
            if (type == "created") on_folder_appeared(self, event.attr("src_path"));
            else if (type == "moved") on_folder_appeared(self, event.attr("dest_path"));
        });
        return;
    }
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
    logger().attr("info")("Creating IdeProducer");
}

void ide_on_file_modified(nb::handle self, nb::handle path) {
    // The IDE may name any file; only the user's code (or a loaded module)
    // is classified.
    bool handled = own(self, qn::name<"is_fast_file">())
                       ? is_fast_file(self, path, true)
                       : qn::truthy(self.attr("is_fast_file")(path));
    if (!handled && module_symbol(self, path).is_none()) {
        logger().attr("info")(nb::str("Ignoring reported file {}: not watched.").format(sanitizing::path_of(path)));
        return;
    }
    on_file_modified(self, path);
}

nb::object create_producer(nb::handle core, nb::handle hooks) {
    bool ide = qn::truthy(seams::env().attr("ide").attr("type"));
    return (ide ? g_classes.ide_producer : g_classes.watchdog_producer)(core, hooks);
}

void set_observer_list(nb::handle list) { g_observers = list; }

void set_classes(const Classes &classes) { g_classes = classes; }

void stop_all_observers() {
    if (!g_observers) return;
    nb::list observers = nb::steal<nb::list>(PySequence_List(g_observers.ptr()));
    if (PyList_SetSlice(g_observers.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw nb::python_error();
    for (nb::handle observer : observers) {
        errors::run_defensive([&] {
            observer.attr("stop")();
            observer.attr("join")(0.5);
        }, false);
    }
}

} // namespace quillon::tarvine::file_watcher
