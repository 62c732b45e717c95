// quillon.tarvine.file_watcher: which files are the user's code and which are
// watched, and the road of a saved file from the file system (or the IDE) to
// the Core's four file hooks.
//
// The producers, the queue and the inotify reader are Python classes of the
// record builder (a producer is also a watchdog handler, the reader the
// backend's reader); each instance keeps its C++ state in the builder's
// kernel (rec::kernel). Rules change only through the add_* operations and
// rebuild_globs(); changing the lists directly does not change the rules.
#pragma once

#include <nanobind/nanobind.h>

#include "qn/compat/switch_interval.hpp"
#include "qn/record.hpp"
#include "tarvine/core_peers.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillon::tarvine::log_manager { class ModuleLogger; }

namespace quillon::tarvine::file_watcher {

namespace nb = nanobind;
namespace rec = qn::record;

// The globs the rules make of their paths, answered in C++ as glob_match
// answers them: a path itself, anything below a folder, and below a folder a
// last name or a folder name whose only wildcard is "*". Compiling the
// matcher's regexes was the dearest part of a start's first file test.
struct PathGlob {
    enum Kind { Exact, Below, LastName, FolderName } kind;
    std::string base; // Exact: the path; else the folder's text with its "/"
    std::string name; // LastName, FolderName: the name's pattern
    bool matches(const std::string &path) const;
};
struct GlobList {
    bool native = true; // false: a glob of another form is in the list
    std::vector<PathGlob> globs;
    bool matches(const std::string &path) const;
    // Answered in C++ when the list is native, else by glob_match of
    // `patterns` (the same globs as text).
    bool matches(const std::string &path, const nb::tuple &patterns) const;
};

// The watching rules, fixed when built and replaced whole, so that a test on
// another thread sees the old rules or the new ones, never a mix.
struct WatchRules {
    nb::tuple exclude_globs; // of str, for glob_match
    nb::tuple include_globs;
    GlobList exclude, include; // the same globs, for C++
    std::unordered_set<std::string> extra_files; // resolved texts
    // What the globs say of each resolved file asked about (every import
    // asks of its file): the answer of these globs, so a rebuild starts
    // afresh. Read and written with the GIL held.
    mutable std::unordered_map<std::string, bool> fast_files;
};

// A runtime thread that serves one queue of work and idles, with the GIL
// released, until there is more. Started with the first piece of work, it
// lives until the exit hook stops it: starting a thread per save would cost
// more than the rest of the road. `thread` is guarded by the GIL; the flags
// are read with the GIL released.
struct Worker {
    std::mutex m; // only for the wake-ups; never held while taking the GIL
    std::condition_variable wake;
    std::atomic<bool> stopping{false};
    bool signalled = false; // under m
    nb::object thread;      // the running thread, or empty
    bool stop_requested() const { return stopping.load(); }
    void request_stop();
    // Tells the thread there is work.
    void signal();
    // Waits, GIL released, for a signal; false when stopping.
    bool wait_for_work();
    // Waits `seconds`, GIL released; false when stopping.
    bool wait(double seconds);
    // Waits, GIL released, for a signal or `seconds`; false when stopping.
    bool wait_for_work(double seconds);
};

// C++ side of a producer.
struct ProducerKernel : rec::Kernel {
    std::shared_ptr<const WatchRules> rules = std::make_shared<WatchRules>();
    // Handlers not yet run, in arrival order; one event-handler thread runs
    // them one at a time.
    std::deque<nb::object> handlers;
    std::shared_ptr<Worker> worker = std::make_shared<Worker>();
    // Watchdog producer: folders watched without their subfolders, and the
    // roots watched with theirs.
    std::unordered_set<std::string> flat_targets;
    std::vector<std::string> deep_targets;
    bool pruning = false; // the recursive watches skip the folders the rules drop
    bool warned_period = false;
    // Held from a handler's arrival until the handler thread finds no more.
    qn::compat::UrgentSwitchingLease urgency;
    // The Core's file hooks, called typed while the producer's `hooks` is
    // still the record they were wired with (which holds the Core).
    peers::FileEvents *events = nullptr;
    nb::object wired_hooks;
    QN_KERNEL_MEMBERS(rec::Kernel, handlers, wired_hooks)
};

// C++ side of the inotify reader: the lowered switch interval it holds from
// a wake-up by the system until its events have had time to go by. Taken
// and given back without the GIL. It holds nothing of the interpreter's.
struct ReaderKernel : rec::Kernel {
    ~ReaderKernel() override { give_back(); }
    std::atomic<bool> held{false};
    std::chrono::steady_clock::time_point woke; // the reader's thread only
    // The files whose events are worth it, as the rules were when watching
    // started: names with a watched extension in them (a module, or the
    // temporary file its save is written to and renamed from), and the names
    // of the single files watched. Fixed before the reader starts.
    std::vector<std::string> suffixes;
    std::unordered_set<std::string> names;
    // Whether a buffer of inotify events names such a file.
    bool names_a_kept_file(const std::string &buffer) const;
    void take();
    void give_back();
};

// One event waiting in the queue, under the path it is grouped by.
struct Pending {
    nb::object event;
    std::string path;
    bool modification;
    int visit(visitproc v, void *arg) { return event.is_valid() ? v(event.ptr(), arg) : 0; }
};

// C++ side of an EventQueue.
struct QueueKernel : rec::Kernel {
    std::vector<Pending> pending; // arrival order (oldest first)
    std::shared_ptr<Worker> worker = std::make_shared<Worker>();
    // Where the observer reports a write's close: the files written to since
    // their last close, with the time of their last write. Such a file is
    // still being written, so what it holds now is no save yet.
    bool closes_reported = false;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> writing;
    // The files whose newest event left them whole: their write's close, or
    // a rename onto them. A burst that is one such file needs no more wait.
    std::unordered_set<std::string> whole;
    unsigned long long arrivals = 0; // events enqueued, closes included
    // Held from an event's arrival until the processor finds none pending.
    qn::compat::UrgentSwitchingLease urgency;
    QN_KERNEL_MEMBERS(rec::Kernel, pending)
};


// ---- shared pieces of the module ----
// What they read, handed over by the module's init.
void set_logger(nb::handle logger);
nb::handle logger();
// The same logger, typed.
const log_manager::ModuleLogger &log();
ProducerKernel &producer_kernel(nb::handle producer);
QueueKernel &queue_kernel(nb::handle queue);
// Whether `queue` is an EventQueue with its kernel (a stand-in is not).
bool is_event_queue(nb::handle queue);
// The producers' operations that C++ calls and a Python subclass may
// replace, each through its rec::Override: the builder's member while the
// producer's class keeps it, nullptr when a Python class overrides it (then
// call the attribute).
using IsWatched = bool(nb::handle self, nb::handle file);
using IsFastFile = bool(nb::handle self, nb::handle file, bool check_watched);
using OnFile = void(nb::handle self, nb::handle path);
using RunHandler = void(nb::handle self, nb::handle handler);
IsWatched *direct_is_watched(nb::handle producer);
IsFastFile *direct_is_fast_file(nb::handle producer);
OnFile *direct_on_file_modified(nb::handle producer);
RunHandler *direct_run_handler(nb::handle producer);
// self.rebuild_globs(), through its Override.
void call_rebuild_globs(nb::handle producer);
// Starts `worker`'s thread, named "quillon-<name>": it calls step(owner)
// while that finds work and waits for a signal otherwise.
void start_worker(nb::handle owner, const std::shared_ptr<Worker> &worker, const char *name,
                  bool (*step)(nb::handle owner, Worker &worker));
// Lets the exit hook stop this worker's thread.
void track(const std::shared_ptr<Worker> &worker);

// ---- paths ----
// The file made absolute and resolved as os.path.realpath does (a missing
// tail is kept); raises RuntimeError on a symlink loop.
std::string resolve(nb::handle file);
nb::object path_object(const std::string &text);
nb::str text_object(const std::string &text);
std::string fs_text(nb::handle path);

// ---- rules and tests (file_watcher.cpp) ----
void post_init_base(nb::handle self);
nb::list parse_path_list(nb::handle value);
void rebuild_globs(nb::handle self);
bool is_watched(nb::handle self, nb::handle file);
bool is_watched_resolved(nb::handle self, const std::string &resolved);
bool is_fast_file(nb::handle self, nb::handle file, bool check_watched);
bool is_relevant(nb::handle self, nb::handle file);
void report_loaded_modules(nb::handle self, nb::handle count);
nb::dict event_fields(nb::handle event);

// ---- classification and the handler thread ----
void on_file_modified(nb::handle self, nb::handle path);
void on_file_deleted(nb::handle self, nb::handle path);
void run_handler(nb::handle self, nb::handle handler);
// The module symbol of `path` in the Core's registry, or None.
nb::object module_symbol(nb::handle self, nb::handle path);

// ---- event queue (file_watcher_queue.cpp) ----
void enqueue(nb::handle queue, nb::handle event, bool src_relevant, bool dest_relevant);
void ensure_started(nb::handle queue);
void handle(nb::handle queue);
bool process_pass(nb::handle queue, Worker &worker);
bool dispatch_deleted(nb::handle queue, const std::string &path);
bool dispatch_modified(nb::handle queue, const std::string &path, bool modification);
void shutdown(nb::handle queue);
bool is_modification(nb::handle event);
// Whether `path` (its text as the events name it) has new text waiting in
// the queue, or a write not closed yet: what it holds now is not what its
// writer will leave, and that newer event reloads it.
bool write_pending(nb::handle queue, const std::string &path);
// Whether the system told us the newest write of `path` is closed (or a
// file was renamed onto it) and nothing newer waits: what it holds is whole.
bool write_closed(nb::handle queue, const std::string &path);
// The queue's merge period, the time a burst of events is given to end.
double merge_period(nb::handle queue);
void set_event_types(nb::handle modified, nb::handle created, nb::handle closed);
nb::list pending_events(nb::handle queue);

// ---- producers (file_watcher_watchdog.cpp) ----
void watchdog_post_init(nb::handle self);
void launch(nb::handle self);
void dispatch(nb::handle self, nb::handle event);
void on_any_event(nb::handle self, nb::handle event);
void ide_post_init(nb::handle self);
void ide_on_file_modified(nb::handle self, nb::handle path);
nb::object create_producer(nb::handle core, nb::handle hooks);
// Lets `producer` call `events` directly for as long as its hooks are `hooks`.
void wire_events(nb::handle producer, nb::handle hooks, peers::FileEvents &events);
void set_observer_list(nb::handle list);
void set_reader_list(nb::handle list);
// The classes the face builds, for the producers and the factory.
struct Classes {
    nb::handle event_queue, watchdog_producer, ide_producer;
    nb::handle event_handler; // watchdog's FileSystemEventHandler, the producers' base
    // The inotify backend's observer and emitter, and our pruned forms of
    // its emitter and watch group; empty where that backend is not there.
    nb::handle inotify_observer, inotify_emitter, pruned_emitter, pruned_group;
    // Our form of the backend's inotify reader; empty where it is not there.
    nb::handle urgent_reader;
};
void set_classes(const Classes &classes);
// The pruned emitter's __init__ (takes the producer, held weakly, as
// `watcher`) and on_thread_start, and its group's _add_all_callbacks.
void pruned_emitter_init(nb::handle self, nb::args args, nb::kwargs kwargs);
void pruned_emitter_thread_start(nb::handle self);
void pruned_add_all_callbacks(nb::handle group, nb::handle path);
void stop_all_observers();

// ---- the inotify reader (file_watcher_reader.cpp) ----
void set_reader_base(nb::handle base);
// The reader's __init__ (given the kept suffixes and names),
// _read_event_buffer and run.
void reader_init(nb::handle self, nb::handle suffixes, nb::handle names);
nb::object reader_read(nb::handle self, size_t size, nb::handle timeout_ms);
void reader_run(nb::handle self);
// Stops every runtime thread of the module and the observers; joins briefly.
void stop_all();

} // namespace quillon::tarvine::file_watcher
