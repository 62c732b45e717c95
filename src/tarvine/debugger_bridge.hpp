// quillon.tarvine.debugger: the runtime's one way into pydevd, the IDE's
// debugger back end running in this process (also as debugpy loads it).
//
// Nothing of pydevd is imported here: the bridge binds pydevd's names only
// when `pydevd` is already in sys.modules, so a run without a debugger
// never loads it. Every difference between the pydevd builds a user's IDE
// may bring lives in the adapter (debugger_adapter.hpp), chosen once per
// set-up by probing the pydevd actually loaded.
//
// C++ users (the live frames, the frame hooks) hold the Core's bridge and
// call its members directly:
//
//   bridge.is_debugging();
//   bridge.add_hook(Hook::on_line, callback);          // (thread, frame)
//   bridge.run_in_trace_loop(work, thread);             // on the held thread, raises its error
//   { auto mute = bridge.muting({cmd::THREAD_SUSPEND}); ... }  // undone on every exit
//   { auto pause = bridge.pausing_step_redirect(thread); ... }
//   nb::object f = bridge.suspended_frame(thread);      // the frame it is held in, or None
//
// (The header is not debugger.hpp: utils has one of that name.)
#pragma once

#include "tarvine/services.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillon::tarvine::debugger {

namespace nb = nanobind;

struct Adapter;

// pydevd's protocol command ids that the runtime sends, mutes or compares.
namespace cmd {
inline constexpr int RUN = 101;
inline constexpr int THREAD_CREATE = 103;
inline constexpr int THREAD_SUSPEND = 105;
inline constexpr int THREAD_RUN = 106;
inline constexpr int STEP_INTO = 107;
inline constexpr int STEP_OVER = 108;
inline constexpr int STEP_RETURN = 109;
inline constexpr int SET_BREAK = 111;
inline constexpr int REMOVE_BREAK = 112;
inline constexpr int EVALUATE_EXPRESSION = 113;
inline constexpr int RUN_TO_LINE = 118;
inline constexpr int SET_NEXT_STATEMENT = 127;
inline constexpr int STEP_INTO_MY_CODE = 144;
// DAP sends one stop notice for all threads in place of 105, and its resume.
inline constexpr int THREAD_SUSPEND_SINGLE_NOTIFICATION = 157;
inline constexpr int THREAD_RESUME_SINGLE_NOTIFICATION = 158;
inline constexpr int STEP_OVER_MY_CODE = 159;
inline constexpr int STEP_RETURN_MY_CODE = 160;
inline constexpr int STEP_INTO_COROUTINE = 206;

// The step commands that stand for "into" and "over" in every protocol.
bool is_step_into(int id);
bool is_step_over(int id);
} // namespace cmd

// The callback lists; each holds Python callables, called in order on the
// event's thread, each under its own guard (one failing callback neither
// stops the others nor reaches pydevd or the user's code).
enum class Hook { on_return, on_exception, on_call, on_line, on_resume, on_step_over, on_step_into, on_suspend };

struct Hooks {
    nb::object on_return = nb::list(), on_exception = nb::list(), on_call = nb::list(), on_line = nb::list(),
               on_resume = nb::list(), on_step_over = nb::list(), on_step_into = nb::list(), on_suspend = nb::list();
    nb::handle list(Hook which) const;

    // A callback of a C++ subscriber, called on the trace events (thread,
    // frame) as a C++ call rather than through the interpreter: those run
    // on every traced line. The list still holds the callable, so what it
    // shows, a removal from it and the order stay as they are.
    struct Native {
        nb::object callback; // in the list; keeps `target` alive
        void (*fn)(void *target, PyObject *thread, PyObject *frame);
        void *target;
    };
    std::vector<Native> natives;
    // The direct form of `callback`, or null.
    const Native *native_of(PyObject *callback) const {
        for (const Native &n : natives)
            if (n.callback.ptr() == callback) return &n;
        return nullptr;
    }
};

// Per-id counts of muted outgoing messages. Each scope undoes exactly its
// own ids, however scopes of several threads interleave.
class Mutes {
public:
    void add(const std::vector<int> &ids);
    void remove(const std::vector<int> &ids);
    // Cheap when nothing is muted: one atomic read.
    bool muted(int id) const;
    std::vector<int> ids() const; // one entry per active mute, ascending

private:
    mutable std::mutex mutex_;
    std::map<int, int> counts_;
    std::atomic<int> total_{0};
};

class DebuggerBridge;

// One hand-over of work to a held thread, as pydevd's internal-command queue
// takes it: the held thread calls do_it inside its wait loop. A request the
// caller gave up on does nothing when it is picked up late.
struct TraceLoopRequest {
    enum class State { pending, running, done, cancelled };
    std::string target; // the held thread's pydevd id
    nb::object work, result = nb::none(), error;
    std::mutex mutex; // guards state; never held across a Python call
    std::condition_variable done;
    State state = State::pending;

    bool can_be_executed_by(nb::handle thread_id) const;
    void do_it(nb::handle py_db);
};

// A scope that undoes itself on every exit, an exception included. The
// stops it kept from the IDE reach it at its end, for the threads still
// held then, except those of `hidden` (a thread ident, 0 for none): its
// stops stay unseen, as the runtime shows that thread itself later.
class MuteScope {
public:
    MuteScope(DebuggerBridge &bridge, std::vector<int> ids, unsigned long hidden = 0);
    ~MuteScope();
    MuteScope(MuteScope &&other) noexcept;
    MuteScope(const MuteScope &) = delete;
    MuteScope &operator=(const MuteScope &) = delete;
    MuteScope &operator=(MuteScope &&) = delete;

private:
    DebuggerBridge *bridge_;
    std::vector<int> ids_;
    unsigned long hidden_;
};

// Sets a per-thread pause flag for the scope. Counts, so nested scopes on
// one thread end only with the outermost.
class PauseScope {
public:
    PauseScope(std::unordered_map<unsigned long, int> *flags, unsigned long ident);
    ~PauseScope();
    PauseScope(PauseScope &&other) noexcept;
    PauseScope(const PauseScope &) = delete;
    PauseScope &operator=(const PauseScope &) = delete;
    PauseScope &operator=(PauseScope &&) = delete;

private:
    std::unordered_map<unsigned long, int> *flags_;
    unsigned long ident_;
};

// The trace-dispatch wrapper's view of the bridge's step-redirect pauses:
// `get(ident, default)`, as a dict answers. It asks the active bridge, so it
// holds none.
struct StepRedirectPaused {
    bool get(nb::handle ident, nb::handle) const;
};

class DebuggerBridge {
public:
    nb::object core;
    Hooks hooks;
    // The last copy of pydevd's breakpoint table the change hook saw (two
    // levels: a new dict of new per-file dicts).
    nb::object known_breakpoints = nb::dict();
    // pydevd's own thread listing, kept by whoever replaces it in pydevd;
    // threads() falls back to pydevd's function while it is None.
    nb::object orig_get_threads = nb::none();
    // Serialises the callers of run_in_trace_loop (a Python lock: waiting
    // on it releases the GIL).
    nb::object trace_loop_lock;

    DebuggerBridge();
    ~DebuggerBridge();

    // ---- state, set-up and the trace loop

    // Probes the loaded pydevd (once per set-up), installs the wrappers.
    // Does nothing without a debugger.
    void setup();
    void reinitialize() { setup(); }
    // pydevd's debugger object, asked afresh; None without one (and without
    // pydevd loaded).
    nb::object py_db() const;
    bool is_debugging() const;
    // The adapter of the last set-up under a debugger; null before.
    const Adapter *adapter() const { return adapter_.get(); }

    // Runs `work()` on `thread`, which pydevd holds suspended, inside its
    // wait loop, and waits for it (at most `timeout` seconds, the GIL
    // released while waiting). Returns what `work` returned; an exception
    // raised by `work` is raised here. On time-out `work` is cancelled (a
    // late pick-up does nothing) and RuntimeError "Timeout waiting for trace
    // loop cmd to finish" is raised. With `thread` None, the one thread held
    // suspended is taken (RuntimeError when none is).
    nb::object run_in_trace_loop(nb::handle work, nb::handle thread, double timeout = 1.0);

    // Outgoing messages with these ids are dropped while the scope lives.
    // Muting THREAD_SUSPEND also mutes DAP's single stop notice. The stops
    // of `hidden` (a thread) in that time are never shown.
    MuteScope muting(std::vector<int> ids, nb::handle hidden = nb::handle());
    bool is_muted(int id) const { return mutes_.muted(id); }
    std::vector<int> muted_command_ids() const { return mutes_.ids(); }
    friend class MuteScope;

    // A stop notice a mute dropped is kept for its thread (the one that
    // sends it, as it suspends) until that thread runs again. Once no mute
    // of stops is left, the IDE is told of every kept stop whose thread is
    // still held, as after a step of its own: the runtime's muted steps
    // leave the thread suspended, and the IDE heard only of the resume.
    void keep_muted_stop(nb::handle message);
    // Sends the kept stops of the held threads (nothing while stops are muted).
    void announce_muted_stops();
    bool stops_muted() const;

    PauseScope pausing_step_redirect(nb::handle thread);
    PauseScope pausing_step_hooks(nb::handle thread);
    bool step_redirect_paused(unsigned long ident) const;
    bool step_hooks_paused(unsigned long ident) const;

    void exclude_own_files();

    // ---- suspend bookkeeping (the wait wrapper fills it)

    // The frame in which pydevd holds `thread`, None when it is not held.
    nb::object suspended_frame(nb::handle thread) const;
    // Whether pydevd holds `thread` in exactly `frame`.
    bool is_suspended_in(nb::handle thread, nb::handle frame) const;
    // ident -> frame of every held thread (a new dict).
    nb::dict suspended_frames() const;
    void clear_suspended_frames();
    bool in_suspended_threads(unsigned long ident) const { return suspended_threads_.count(ident) != 0; }
    // Called when a held thread runs again: takes it out of the books and
    // runs on_resume. True when the thread was held.
    bool note_resumed(nb::handle thread);

    // ---- hooks

    void add_hook(Hook which, nb::handle callback);
    // The same, and on the trace events (on_call, on_line, on_return) the
    // callback is run as `fn(target, thread, frame)`, which must do what the
    // callable does.
    void add_hook(Hook which, nb::handle callback, void (*fn)(void *, PyObject *, PyObject *), void *target);
    // Calls each callback of the list with the arguments, each guarded.
    void fire(Hook which, nb::handle thread) const;
    void fire(Hook which, nb::handle thread, nb::handle frame) const;

    // ---- breakpoints

    nb::object pydevd_breakpoints() const;
    nb::list breakpoints() const;
    nb::list breakpoints_at(nb::handle file, nb::handle line) const;
    // Whether the file has a breakpoint on a line in the range bound to
    // exactly `func_name`. A breakpoint an IDE binds to no function reads
    // "None": it tracks no function's frames, which keeps a traced loop
    // under a breakpoint free of the frame records' cost.
    bool has_breakpoint_in(nb::handle filename, nb::handle start_line, nb::handle end_line, nb::handle func_name) const;
    // The same on pydevd's table as the caller read it (every call of
    // instrumented code asks, holding the table already).
    bool has_breakpoint_in_table(nb::handle table, nb::handle filename, nb::handle start_line, nb::handle end_line,
                                 nb::handle func_name) const;
    nb::dict describe_breakpoints() const;
    void snapshot_breakpoints() const;
    long next_seq();
    long seq() const { return seq_.load(); }
    void add_breakpoint(nb::handle spec);
    void add_breakpoints(nb::handle specs);
    void remove_breakpoint(nb::handle spec);
    nb::list clear_breakpoints();
    // The change hook's work: a new two-level copy when the table changed.
    void on_breakpoints_changed();

    // ---- threads, stepping and suspend

    // pydevd's own listing of the program's threads, the runtime's included.
    nb::list threads() const;
    nb::object wait_for_thread(nb::handle thread) const;
    nb::object find_thread(nb::handle pydevd_id) const;
    void resume_thread(nb::handle thread);
    void step_over(nb::handle thread);
    void step_into(nb::handle thread);
    void step_return(nb::handle thread);
    void set_next_statement(long line, nb::handle thread, nb::handle func_name);
    void mark_frame_skip(nb::handle symbol);
    // Keeps pydevd tracing frames of `code` (the key as this build keys it).
    void mark_code_skip(nb::handle code);
    void run_to_line(long line, nb::handle thread, nb::handle path, nb::handle func_name);
    // True when the thread was found suspended.
    bool wait_for_suspend(nb::handle thread, double timeout = 5.0, bool raise_on_fail = false);
    // The thread's step command as pydevd keeps it (-1 when none).
    int step_cmd(nb::handle thread) const;
    bool is_stepping(nb::handle thread) const;

    // ---- pydevd's calls, in the shape of the loaded build

    // Traces `frame` and its callers (pydevd's set_trace_for_frame_and_parents).
    void trace_frame_and_parents(nb::handle thread, nb::handle frame);
    // Forgets pydevd's skip decisions.
    void clear_skip_caches();
    // Suspends the calling thread in `frame` until the IDE resumes it.
    void suspend_here(nb::handle thread, nb::handle frame, int reason);

    // ---- the installers of the wrappers (each installs once per object)

    void patch_breakpoints_changed();
    void patch_wait_suspend();
    void patch_process_command();
    void patch_add_command();
    // pydevd makes a thread's command queue (and event) on the first ask,
    // and two threads asking at once (the held thread entering its wait,
    // the reader posting the IDE's first request for it) could each make
    // one: the request went into the one then dropped, and the thread never
    // answered. The entry is made once, whoever asks first.
    void patch_internal_queues();
    // On a build whose wait loop polls with a sleep between its passes: a
    // held thread's sleep there ends as soon as work is handed to it or it
    // is told to run, rather than after the rest of its pass.
    void patch_wait_sleep();
    void wake_held(unsigned long ident);

    // What pydevd's wrapped entry points call (the wrappers' own work).
    void before_wait(nb::handle thread, nb::handle frame);
    void on_command(nb::handle cmd_id, nb::handle text);

    // For the collector.
    int visit_typed(visitproc visit, void *arg);
    void clear_typed();

private:
    nb::object call_command(int id, const std::string &text, bool quiet_stderr);
    // has_breakpoint_in_table's work; `found` gets the file's entry (borrowed).
    bool breakpoint_in_file(nb::handle table, nb::handle filename, nb::handle start_line, nb::handle end_line,
                            nb::handle func_name, PyObject **found) const;

    // The answers of has_breakpoint_in_table, by question (the texts by
    // identity, held so that no other text takes their address).
    struct RangeKey {
        PyObject *file, *name;
        long first, last;
        bool operator==(const RangeKey &o) const {
            return file == o.file && name == o.name && first == o.first && last == o.last;
        }
    };
    struct RangeKeyHash {
        size_t operator()(const RangeKey &k) const {
            size_t h = std::hash<const void *>()(k.file);
            for (size_t part : {std::hash<const void *>()(k.name), std::hash<long>()(k.first), std::hash<long>()(k.last)})
                h ^= part + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
            return h;
        }
    };
    struct RangeAnswer {
        nb::object file, name;
        PyObject *table = nullptr, *lines = nullptr; // compared, never dereferenced unless the table is unchanged
        uint64_t table_version = 0, lines_version = 0;
        bool answer = false;
    };
    mutable std::unordered_map<RangeKey, RangeAnswer, RangeKeyHash> range_answers_;
    void send_thread_command(int id, nb::handle thread, const char *log_message, const std::string &extra = {});

    std::unique_ptr<Adapter> adapter_;
    std::atomic<long> seq_{0};
    // Held threads: ident -> frame (dropped on resume), and the idents.
    std::unordered_map<unsigned long, nb::object> suspended_frames_;
    std::unordered_set<unsigned long> suspended_threads_;
    std::unordered_map<unsigned long, int> step_redirect_paused_, step_hooks_paused_;
    Mutes mutes_;
    bool wait_sleep_patched_ = false;
    // ident -> the stop notices a mute dropped while it suspended, in order.
    std::unordered_map<unsigned long, std::vector<nb::object>> muted_stops_;
    // Ids of the breakpoints the bridge added in id mode: (file, line) -> id.
    std::map<std::pair<std::string, long>, long> own_ids_;
    long next_own_id_ = 0;
};

// The module's classes, made by its init.
nb::handle breakpoint_spec_type();
nb::handle breakpoint_not_found_type();
void set_types(nb::handle spec, nb::handle not_found);

// BreakpointSpec's members.
nb::object spec_find_in(nb::handle spec, nb::handle debugger);
nb::dict spec_log_fields(nb::handle spec);
nb::object spec_to_line_breakpoint(nb::handle spec);
bool spec_eq(nb::handle spec, nb::handle other);

} // namespace quillon::tarvine::debugger

QUILLON_SERVICE_MEMBERS(quillon::tarvine::debugger::DebuggerBridge) = {
    {"core", &debugger::DebuggerBridge::core, Init::positional},
    {"known_breakpoints", &debugger::DebuggerBridge::known_breakpoints},
    {"orig_get_threads", &debugger::DebuggerBridge::orig_get_threads},
    {"trace_loop_lock", &debugger::DebuggerBridge::trace_loop_lock},
};
