// The import watcher of the Core: tells the IDE which files are watched as
// they are imported, and reports once start-up imports have settled.
#include "tarvine/core.hpp"

#include "module_names.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/consts.hpp"
#include "tarvine/ide/events/event_bases.hpp"
#include "tarvine/ide/main_module.hpp"
#include "tarvine/utils/console.hpp"
#include "tarvine/utils/thread.hpp"

#include "seams.hpp"

#include "qn/gil.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace quillon::tarvine::core {

namespace {

constexpr double kSettleSeconds = 2.0;
constexpr double kSettledPollInterval = 1.0;

namespace events = ide::events;

double monotonic_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool contains(nb::handle set, nb::handle item) {
    int r = PySet_Contains(set.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void add(nb::handle set, nb::handle item) {
    if (PySet_Add(set.ptr(), item.ptr()) < 0) throw nb::python_error();
}

// Watchers whose loop runs; each is kept alive by its thread meanwhile.
std::vector<ImportWatcher *> g_running;
PyObject *g_own_pause = nullptr; // the runtime's pause, to tell a replaced one
bool g_exit_hook = false;

// At exit, before finalization ends the runtime's threads mid-call: wake
// every running loop and give it a moment to end.
void finish_running() {
    std::vector<nb::object> threads;
    for (ImportWatcher *w : g_running) {
        w->stopped = true;
        if (w->wake.is_valid()) w->wake.attr("set")();
        if (w->watch_thread.is_valid() && !w->watch_thread.is_none()) threads.push_back(w->watch_thread);
    }
    // A thread that never started has nothing to finish (join would raise).
    for (nb::object &t : threads)
        if (nb::cast<bool>(t.attr("is_alive")())) t.attr("join")(1.0);
}

} // namespace

void ImportWatcher::init() {
    last_activity = monotonic_now();
    known_files = nb::steal(PySet_New(nullptr));
    reported_files = nb::steal(PySet_New(nullptr));
    pending_files = nb::list();
    nb::module_ threading = qn::import("threading");
    flush_lock = threading.attr("Lock")();
    wake = threading.attr("Event")();
    watch_thread = nb::none();
}

void ImportWatcher::touch() { last_activity = monotonic_now(); }

void ImportWatcher::on_file_imported(nb::handle file) {
    last_activity = monotonic_now();
    if (contains(known_files, file)) return;
    qn::PyLockGuard held(flush_lock);
    add(known_files, file);
    if (PyList_Append(pending_files.ptr(), file.ptr()) < 0) throw nb::python_error();
}

void ImportWatcher::launch(nb::handle self) {
    if (!g_exit_hook) {
        g_exit_hook = true;
        g_own_pause = seams::current_pause().release().ptr();
        qn::import("atexit").attr("register")(nb::cpp_function([] { finish_running(); }));
    }
    watch_thread = quillon::utils::thread::runtime_thread_class()(nb::arg("target") = qn::method_of(self, "run_loop"),
                                                                  nb::arg("name") = "import-watcher");
    watch_thread.attr("start")();
}

void ImportWatcher::stop() {
    ide::main_module::send_event(ide, events::make(events::Kind::WatchingConcluded));
    stopped = true;
}

void ImportWatcher::run_loop() {
    g_running.push_back(this);
    auto leave = [this] { std::erase(g_running, this); };
    try {
        quillon::tarvine::errors::run_error_guarded([&] {
            while (pass()) {
            }
        });
    } catch (nb::python_error &) {
        leave();
        throw;
    }
    leave();
}

namespace {

// The text of `path` when it is an absolute PosixPath with a plain root
// (not "//"), whose folders are the prefixes of its text before each "/".
std::optional<std::string> plain_absolute_text(nb::handle path) {
    nb::handle posix = qn::kept_module("pathlib").attr("PosixPath");
    if (reinterpret_cast<PyObject *>(Py_TYPE(path.ptr())) != posix.ptr()) return std::nullopt;
    nb::str text = nb::str(path);
    std::string out = text.c_str();
    if (out.empty() || out[0] != '/' || out.rfind("//", 0) == 0) return std::nullopt;
    return out;
}

} // namespace

// The folders of `file` inside the root, nearest first, that are not
// reported yet: reported and added to `paths`. The same folders as walking
// the file's parents, without a path object for each parent of each parent;
// a folder already in `seen` (this pass's) was handled with its own parents.
void ImportWatcher::add_folders_inside(const std::string &file, const std::string &root, nb::list &paths,
                                       std::unordered_set<std::string> &seen) {
    std::string inside = root == "/" ? root : root + "/";
    nb::object path_class = qn::kept_module("pathlib").attr("Path");
    for (size_t slash = file.rfind('/'); slash != std::string::npos && slash > 0; slash = file.rfind('/', slash - 1)) {
        std::string folder = file.substr(0, slash);
        if (folder == root || folder.rfind(inside, 0) != 0) break;
        if (!seen.insert(folder).second) break;
        nb::object ancestor = path_class(nb::str(folder.c_str(), folder.size()));
        if (contains(reported_files, ancestor)) continue;
        add(reported_files, ancestor);
        paths.append(ancestor);
    }
}

// One pass of the loop; false when the loop must end.
bool ImportWatcher::pass() {
    seams::pause_or_wait(g_own_pause, wake, poll_interval);

    Py_ssize_t known = PySet_Size(known_files.ptr());
    if (known >= nb::cast<Py_ssize_t>(seams::consts_value("many_watched_threshold")) && !warned_many) {
        warned_many = true;
        quillon::tarvine::log_manager::module_logger(modules::tarvine_core)
            .warning(nb::str(("Already watching " + std::to_string(known) + " files. Possible slowdowns warning.").c_str()));
        quillon::utils::console::print_text(quillon::tarvine::consts::messages::many_watched_files());
    }
    if (stopped) return false;

    if (!settled && monotonic_now() - last_activity >= kSettleSeconds) {
        on_settled(PySet_Size(known_files.ptr()));
        ide::main_module::send_event(ide, events::make(events::Kind::WatchingConcluded));
        settled = true;
        poll_interval = kSettledPollInterval;
    }
    if (PyList_GET_SIZE(pending_files.ptr()) == 0) return true;

    nb::list batch;
    {
        qn::PyLockGuard held(flush_lock);
        batch = nb::steal<nb::list>(PySequence_List(pending_files.ptr()));
        if (!batch.is_valid() || PyList_SetSlice(pending_files.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0)
            throw nb::python_error();
    }

    nb::list paths;
    if (!contains(reported_files, project_root)) paths.append(project_root);
    std::optional<std::string> root = plain_absolute_text(project_root);
    std::unordered_set<std::string> seen_folders; // the files of a batch mostly share their folders
    for (nb::handle file : batch) {
        if (contains(reported_files, file)) continue;
        add(reported_files, file);
        paths.append(file);
        std::optional<std::string> text = root ? plain_absolute_text(file) : std::nullopt;
        if (text) {
            add_folders_inside(*text, *root, paths, seen_folders);
            continue;
        }
        for (nb::handle ancestor : file.attr("parents")) {
            if (ancestor.equal(project_root)) break;
            int inside = PySequence_Contains(ancestor.attr("parents").ptr(), project_root.ptr());
            if (inside < 0) throw nb::python_error();
            if (!inside) break;
            if (contains(reported_files, ancestor)) continue;
            add(reported_files, ancestor);
            paths.append(ancestor);
        }
    }
    for (nb::handle p : paths) add(reported_files, p);
    ide::main_module::send_event(ide, events::make(events::Kind::WatchingPaths, paths));
    return true;
}

} // namespace quillon::tarvine::core
