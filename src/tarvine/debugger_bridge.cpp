/*
 * Connects the runtime to the pydevd loaded in its process. setup() probes that pydevd and
 * replaces some of its methods with wrappers, which find the bridge through g_active and just pass
 * the call on once it is gone. Suspends, resumes and step commands seen by the wrappers update
 * maps keyed by thread ident and fire the hooks, while muted messages are held back from the IDE.
 * Work for a held thread travels as a TraceLoopRequest through pydevd's queue. Breakpoints are
 * written through pydevd's API or command texts and read back from its own table.
 */
#include "tarvine/debugger_bridge.hpp"

#include "tarvine/debugger_adapter.hpp"
#include "tarvine/debugger_adapter_patches.hpp"
#include "tarvine/debugger_patches.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/runtime_config.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/debugger.hpp"
#include "tarvine/utils/patch.hpp"
#include "tarvine/utils/platform_info.hpp"
#include "tarvine/utils/thread.hpp"

#include "module_names.hpp"
#include "seams.hpp"

#include "qn/compat/dict_version.hpp"
#include "qn/compat/frame_access.hpp"
#include "qn/context.hpp"
#include "qn/exceptions.hpp"
#include "qn/gil.hpp"
#include "qn/library_calls.hpp"
#include "qn/module.hpp"
#include "qn/paths.hpp"
#include "qn/pylib.hpp"
#include "qn/names.hpp"
#include "qn/scope.hpp"
#include "qn/values.hpp"

#include <algorithm>
#include <chrono>

namespace quillon::tarvine::debugger {

namespace {

// The bridge whose set-up installed the wrappers. The wrappers live on
// pydevd's objects for the rest of the process and must not keep a bridge
// (and its Core) alive; there is one Core, and so one bridge, per process.
DebuggerBridge *g_active = nullptr;

// pydevd as loaded in the process, or an invalid object: the bridge never
// imports it.
nb::object loaded_pydevd() {
    // A null result means either a missing key or a failed lookup; the error indicator tells the
    // two apart.
    PyObject *m = PyDict_GetItemWithError(PyImport_GetModuleDict(), qn::name<"pydevd">().ptr()); // borrowed
    if (!m && PyErr_Occurred()) throw nb::python_error();
    return m ? nb::borrow(m) : nb::object();
}

// 0 stands for "no thread": an invalid handle, None, or a thread that has not started and so has
// no ident. before_wait, note_resumed, PauseScope and wake_held do nothing for 0, so it must not
// be used as a map key.
unsigned long ident_of(nb::handle thread) {
    if (!thread.is_valid() || thread.is_none()) return 0;
    nb::object ident = nb::getattr(thread, "ident", nb::none());
    if (ident.is_none()) return 0;
    return nb::cast<unsigned long>(ident);
}

nb::object current_thread() { return qn::lib::current_thread(); }

// Code is reloadable when its constants name the frame-mode local.
bool is_reloadable(nb::handle frame) {
    if (!frame.is_valid() || frame.is_none()) return false;
    nb::object code = nb::getattr(frame, "f_code", nb::none());
    if (code.is_none()) return false;
    nb::object consts = nb::getattr(code, "co_consts", nb::none());
    if (!nb::isinstance<nb::tuple>(consts)) return false;
    nb::str mode("__vd_mode__");
    for (nb::handle c : consts)
        if (nb::isinstance<nb::str>(c) && nb::str(c).equal(mode)) return true;
    return false;
}

bool env_debug() { return qn::truthy(seams::env().attr("debug")); }

// A call of `fn(prefix, *args, **kwargs)`.
nb::object call_with_first(nb::handle fn, nb::handle first, nb::args args, nb::kwargs kwargs) {
    size_t n = nb::len(args);
    nb::object call_args = nb::steal(PyTuple_New((Py_ssize_t)n + 1));
    // PyTuple_SET_ITEM takes over a reference, so each item is borrowed first (one more reference)
    // and then released into its slot. Passing the bare pointer would drop the caller's reference
    // when the tuple dies.
    PyTuple_SET_ITEM(call_args.ptr(), 0, nb::borrow(first).release().ptr());
    for (size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(call_args.ptr(), i + 1, nb::borrow(args[i]).release().ptr());
    PyObject *r = PyObject_Call(fn.ptr(), call_args.ptr(), kwargs.ptr()); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object call_through(nb::handle fn, nb::args args, nb::kwargs kwargs) {
    PyObject *r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object field(nb::handle spec, const char *name) { return nb::getattr(spec, name); }

// None becomes the word "None", which is how an absent field is written into a command text.
std::string text_of(nb::handle value) {
    if (!value.is_valid() || value.is_none()) return "None";
    return nb::str(value).c_str();
}

// pydevd unescapes exactly these two in a condition and an expression.
std::string escaped(nb::handle value) {
    // Tabs separate the fields of a command text, so a raw one would shift the fields after it.
    // "a<tab>b" is sent as "a@_@TAB_CHAR@_@b".
    std::string s = text_of(value), out;
    for (char c : s) {
        if (c == '\t') out += "@_@TAB_CHAR@_@";
        else if (c == '\n') out += "@_@NEW_LINE_CHAR@_@";
        else out += c;
    }
    return out;
}

// A field pydevd does not unescape cannot carry a tab or a newline.
std::string plain_field(nb::handle value, const char *what) {
    // add_breakpoint calls this before it takes an id or sends a command, so a refused field
    // leaves pydevd's table as it was.
    std::string s = text_of(value);
    if (s.find_first_of("\t\n\r") != std::string::npos)
        qn::raise<qn::ValueError>("A breakpoint's {} cannot hold a tab or a line break", what);
    return s;
}

// pathlib.Path, as the POSIX class it makes.
nb::object path_class() { return nb::borrow(qn::posix_path_type()); }
nb::object resolved(nb::handle path) { return qn::lib::resolved_path(path); }

} // namespace

// ---- command ids

bool cmd::is_step_into(int id) { return id == STEP_INTO || id == STEP_INTO_MY_CODE || id == STEP_INTO_COROUTINE; }
bool cmd::is_step_over(int id) { return id == STEP_OVER || id == STEP_OVER_MY_CODE; }

// ---- hooks

nb::handle Hooks::list(Hook which) const {
    switch (which) {
    case Hook::on_return: return on_return;
    case Hook::on_exception: return on_exception;
    case Hook::on_call: return on_call;
    case Hook::on_line: return on_line;
    case Hook::on_resume: return on_resume;
    case Hook::on_step_over: return on_step_over;
    case Hook::on_step_into: return on_step_into;
    case Hook::on_suspend: return on_suspend;
    }
    return on_line;
}

// Duplicates are not filtered: a callback added twice runs twice for one event.
void DebuggerBridge::add_hook(Hook which, nb::handle callback) {
    if (PyList_Append(hooks.list(which).ptr(), callback.ptr()) < 0) throw nb::python_error();
}

void DebuggerBridge::add_hook(Hook which, nb::handle callback, void (*fn)(void *, PyObject *, PyObject *),
                              void *target) {
    // The Python list gets the callback in both cases. The native pair is recorded beside it when
    // native_of finds none for that callback yet, so adding it again keeps the first function and
    // target.
    add_hook(which, callback);
    if (fn && !hooks.native_of(callback.ptr())) hooks.natives.push_back({nb::borrow(callback), fn, target});
}

namespace {
template <typename... A>
void fire_list(nb::handle list, A... args) {
    // The usual case of no listeners costs no allocation. Otherwise each callback gets a guard of
    // its own instead of one guard around the loop. The arguments are borrowed handles, so the
    // caller must keep the thread and frame alive during the call.
    if (PyList_GET_SIZE(list.ptr()) == 0) return;
    // A callback that appends to the list does not see itself run again.
    nb::object snapshot = nb::steal(PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX));
    if (!snapshot.is_valid()) throw nb::python_error();
    for (nb::handle cb : snapshot) errors::run_error_guarded([&] { cb(args...); });
}
} // namespace

void DebuggerBridge::fire(Hook which, nb::handle thread) const { fire_list(hooks.list(which), thread); }
void DebuggerBridge::fire(Hook which, nb::handle thread, nb::handle frame) const {
    fire_list(hooks.list(which), thread, frame);
}

// ---- mutes and pauses

void Mutes::add(const std::vector<int> &ids) {
    // Mutes are counted because scopes overlap. Two scopes muting one id give it a count of 2 and
    // total_ 2; when the first ends, the count is 1 and the id is still muted.
    std::lock_guard<std::mutex> lock(mutex_); // never held across a Python call
    for (int id : ids) ++counts_[id];
    total_ += (int)ids.size();
}

void Mutes::remove(const std::vector<int> &ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An id with no count is passed over without touching total_, which keeps total_ equal to the
    // sum of the counts. muted() depends on that, since it takes a total of zero as "nothing is
    // muted".
    for (int id : ids) {
        auto it = counts_.find(id);
        if (it == counts_.end()) continue;
        if (--it->second == 0) counts_.erase(it);
        --total_;
    }
}

bool Mutes::muted(int id) const {
    // Lets the common case, with no mute in force, answer without the lock. The relaxed read may
    // lag briefly behind an add on another thread.
    if (total_.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_.count(id) != 0;
}

std::vector<int> Mutes::ids() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> out;
    // An id is repeated as often as it is counted: counts of 2 for a and 1 for b give a, a and b.
    for (auto [id, n] : counts_)
        for (int i = 0; i < n; ++i) out.push_back(id);
    return out;
}

MuteScope::MuteScope(DebuggerBridge &bridge, std::vector<int> ids, unsigned long hidden)
    : bridge_(&bridge), ids_(std::move(ids)), hidden_(hidden) {
    // A stop shows on DAP as one notice for all threads.
    size_t n = ids_.size();
    // The list grows inside the loop, so its first length is the bound. {THREAD_SUSPEND, x}
    // becomes {THREAD_SUSPEND, x, THREAD_SUSPEND_SINGLE_NOTIFICATION}. The extended list is kept,
    // so the destructor takes back exactly what was added.
    for (size_t i = 0; i < n; ++i)
        if (ids_[i] == cmd::THREAD_SUSPEND) ids_.push_back(cmd::THREAD_SUSPEND_SINGLE_NOTIFICATION);
    bridge_->mutes_.add(ids_);
}
MuteScope::~MuteScope() {
    if (!bridge_) return;
    // The order matters. The mutes go first, because announce_muted_stops() returns at once while
    // stops are muted. The hidden thread's notices are erased next, so that its stop is not told
    // to the IDE with the others.
    bridge_->mutes_.remove(ids_);
    if (hidden_) bridge_->muted_stops_.erase(hidden_);
    if (std::find(ids_.begin(), ids_.end(), cmd::THREAD_SUSPEND_SINGLE_NOTIFICATION) == ids_.end() &&
        std::find(ids_.begin(), ids_.end(), cmd::THREAD_SUSPEND) == ids_.end())
        return;
    // Also while an error unwinds the scope: the thread is held all the same.
    PyObject *type, *value, *tb;
    // Sending a notice runs Python code, which must not start with an error pending. The error is
    // set aside here and put back at the end. Both catches are needed because an exception that
    // leaves a destructor ends the process.
    PyErr_Fetch(&type, &value, &tb);
    try {
        errors::run_error_guarded([&] { bridge_->announce_muted_stops(); });
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("telling the IDE of a held thread");
    } catch (const std::exception &) {
    }
    PyErr_Restore(type, value, tb);
}
MuteScope::MuteScope(MuteScope &&other) noexcept
    : bridge_(other.bridge_), ids_(std::move(other.ids_)), hidden_(other.hidden_) {
    // The moved-from scope must not lift the mutes a second time; its destructor returns on a null
    // bridge.
    other.bridge_ = nullptr;
}

// Ident 0 gives a scope that does nothing. Otherwise the scope points into a map of the bridge, so
// the bridge must outlive it. The counter lets pauses of one thread nest.
PauseScope::PauseScope(std::unordered_map<unsigned long, int> *flags, unsigned long ident)
    : flags_(ident ? flags : nullptr), ident_(ident) {
    if (flags_) ++(*flags_)[ident_];
}
PauseScope::~PauseScope() {
    // The count is kept from falling below zero, where one later pause would only bring it back to
    // 0 and have no effect.
    if (flags_ && --(*flags_)[ident_] < 0) (*flags_)[ident_] = 0;
}
PauseScope::PauseScope(PauseScope &&other) noexcept : flags_(other.flags_), ident_(other.ident_) {
    other.flags_ = nullptr;
}

// `hidden` is the thread whose held-back stop notices are thrown away when the scope ends. With
// None its ident is 0 and nothing is thrown away.
MuteScope DebuggerBridge::muting(std::vector<int> ids, nb::handle hidden) {
    return MuteScope(*this, std::move(ids), ident_of(hidden));
}

bool DebuggerBridge::stops_muted() const {
    return mutes_.muted(cmd::THREAD_SUSPEND) || mutes_.muted(cmd::THREAD_SUSPEND_SINGLE_NOTIFICATION);
}

void DebuggerBridge::keep_muted_stop(nb::handle message) {
    // pydevd builds a thread's stop notice on that thread, as it suspends.
    unsigned long ident = PyThread_get_thread_ident();
    std::vector<nb::object> &kept = muted_stops_[ident];
    // Its resume drops them; a thread that never waits (pydevd's own timer
    // sends a pause's notice) keeps only its last few.
    if (kept.size() >= 4) kept.erase(kept.begin());
    // With four notices kept, the fifth pushes out the oldest, so a thread's list stays at four.
    kept.push_back(nb::borrow(message));
}

void DebuggerBridge::announce_muted_stops() {
    if (muted_stops_.empty() || stops_muted()) return;
    // A thread not yet in its wait sends its own as it gets there.
    std::vector<nb::object> due;
    // The notices leave the map before one is sent. Sending goes through the writer's add_command,
    // whose wrapper may call keep_muted_stop and change this same map, which could invalidate the
    // iterator. Threads not recorded as suspended keep their entry for before_wait to announce.
    for (auto it = muted_stops_.begin(); it != muted_stops_.end();) {
        if (!suspended_threads_.count(it->first)) {
            ++it;
            continue;
        }
        for (nb::object &m : it->second) due.push_back(std::move(m));
        it = muted_stops_.erase(it);
    }
    if (due.empty()) return;
    nb::object writer = nb::getattr(py_db(), "writer", nb::none());
    if (writer.is_none()) return;
    logger().debug("Telling the IDE of a thread the runtime's steps left suspended");
    for (nb::handle m : due) writer.attr("add_command")(m);
}
PauseScope DebuggerBridge::pausing_step_redirect(nb::handle thread) {
    return PauseScope(&step_redirect_paused_, ident_of(thread));
}
PauseScope DebuggerBridge::pausing_step_hooks(nb::handle thread) {
    return PauseScope(&step_hooks_paused_, ident_of(thread));
}
bool DebuggerBridge::step_redirect_paused(unsigned long ident) const {
    // find instead of operator[], so that asking about a thread adds no entry for it.
    auto it = step_redirect_paused_.find(ident);
    return it != step_redirect_paused_.end() && it->second > 0;
}
bool DebuggerBridge::step_hooks_paused(unsigned long ident) const {
    auto it = step_hooks_paused_.find(ident);
    return it != step_hooks_paused_.end() && it->second > 0;
}

// ---- state and set-up

DebuggerBridge::DebuggerBridge() : trace_loop_lock(qn::lib::make_lock()) {}

namespace {
nb::handle g_spec_type, g_not_found_type; // borrowed: the module owns them
} // namespace
nb::handle breakpoint_spec_type() { return g_spec_type; }
nb::handle breakpoint_not_found_type() { return g_not_found_type; }
// Must run before breakpoints are read, compared or built: breakpoints(), run_to_line() and
// spec_eq() go through the stored type, which is a null handle until then. The handles hold no
// reference, so the types have to stay alive elsewhere.
void set_types(nb::handle spec, nb::handle not_found) {
    g_spec_type = spec;
    g_not_found_type = not_found;
}
DebuggerBridge::~DebuggerBridge() {
    // The wrappers stay on pydevd's objects. They look at g_active on each call, so from here on
    // they just call what they replaced.
    if (g_active == this) g_active = nullptr;
}

namespace {
// Whether pydevd's getter is `return GlobalDebuggerHolder.global_dbg` and
// nothing else: then the field is read here, without the getter's call,
// which is a Python call and so one more event for the tracer on every
// frame entry that asks.
nb::object holder_read_by(nb::handle getter) {
    // A getter that is not a plain Python function has no code object to inspect, so it yields an
    // invalid object and py_db() calls it.
    if (!PyFunction_Check(getter.ptr())) return nb::object();
    nb::handle code(PyFunction_GET_CODE(getter.ptr()));
    PyObject *names = qn::compat::code_global_names(code); // borrowed
    // The code's global and attribute names must be exactly these two, in this order, with no
    // argument. A getter that also takes a lock or logs names more things, fails the test and is
    // called normally.
    if (qn::compat::code_argcount(code) != 0 || !PyTuple_Check(names) || PyTuple_GET_SIZE(names) != 2 ||
        PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names, 0), "GlobalDebuggerHolder") != 0 ||
        PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names, 1), "global_dbg") != 0)
        return nb::object();
    PyObject *holder = PyDict_GetItemString(PyFunction_GET_GLOBALS(getter.ptr()), "GlobalDebuggerHolder"); // borrowed
    return holder ? nb::borrow(holder) : nb::object();
}
} // namespace

nb::object DebuggerBridge::py_db() const {
    nb::object pydevd = loaded_pydevd();
    if (!pydevd.is_valid()) return nb::none();
    nb::object getter = pydevd.attr(qn::name<"get_global_debugger">());
    PatchState &st = patch_state();
    // The inspection is cached per getter object. If pydevd's module is given another
    // get_global_debugger, the identity test fails and the holder is worked out again. What is
    // cached is the holder, not the debugger, so a replaced debugger object is still seen.
    if (!getter.is(st.global_getter)) {
        st.global_holder = holder_read_by(getter);
        st.global_getter = getter;
    }
    // Asked afresh each time: the field, or the getter when it does more.
    if (st.global_holder.is_valid()) return st.global_holder.attr(qn::name<"global_dbg">());
    return getter();
}

bool DebuggerBridge::is_debugging() const {
    // A Python error while looking for the debugger counts as "not debugging", so callers can use
    // this as a plain guard.
    try {
        return qn::truthy(py_db());
    } catch (nb::python_error &) {
        return false;
    }
}

// Order matters here. The adapter is probed first because later steps read it without a check,
// such as exclude_own_files() and patch_process_command(). g_active is set before the wrappers go
// in, as they find the bridge through it. The wrappers made below skip a function that is patched
// already, so a second set-up does not wrap a wrapper. Without a debugger nothing is touched.
void DebuggerBridge::setup() {
    if (!is_debugging()) return;
    nb::object db = py_db();
    adapter_ = std::make_unique<Adapter>(Adapter::probe(loaded_pydevd(), db));
    logger().info("Debugger found", {.fields = adapter_->describe()});
    g_active = this;
    if (!env_debug()) exclude_own_files();
    patch_thread_stacks();
    patch_breakpoints_changed();
    patch_wait_suspend();
    patch_internal_queues();
    // The wait wrapper notices resumes itself: the tracer's wrapper gets no set of them.
    nb::object self = nb::find(this);
    patch_trace_dispatch(TraceState{nb::cast(&hooks, nb::rv_policy::reference_internal, self), nb::none(),
                                    nb::cast(StepRedirectPaused{})});
    patch_process_command();
    if (!runtime_debug()) patch_thread_created();
    patch_dont_trace(db);
    silence_pydev_log();
    patch_get_threads();
    // The listing as pydevd makes it, the runtime's threads included.
    if (patch_shapes().get_threads.is_valid()) orig_get_threads = patch_shapes().get_threads;
    snapshot_breakpoints();
    patch_add_command();
    patch_wait_sleep();
}

// Takes the same two arguments as dict.get, but answers from the live pause counters; the default
// is ignored. Without an active bridge no pause counts.
bool StepRedirectPaused::get(nb::handle ident, nb::handle) const {
    if (!g_active || ident.is_none()) return false;
    return g_active->step_redirect_paused(nb::cast<unsigned long>(ident));
}

void DebuggerBridge::exclude_own_files() {
    nb::object table = nb::getattr(adapter_->dont_trace_files, "DONT_TRACE", nb::none());
    if (table.is_none()) return;
    nb::object kind = nb::getattr(adapter_->dont_trace_files, "PYDEV_FILE", nb::int_(2));
    // The runtime's own Python code that user frames call into; the
    // runtime's other modules are C++ and have no file to trace.
    nb::str name("frame_reload_handlers.py");
    nb::object handlers = utils::common::package_dir() / nb::str("lib") / nb::str("instrumentation") / name;
    // The entry is keyed by the bare file name. The full path serves just to check that the file
    // is there.
    if (qn::os_path::isfile(handlers)) table[name] = kind;
}

// ---- the trace loop

namespace {

// The wake-ups of held threads, for the life of the process (a thread may
// sleep on it while the bridge goes). Its mutex is held only briefly, and
// never by a thread waiting for the GIL.
struct WakeBoard {
    std::mutex mutex;
    std::condition_variable cv;
    std::unordered_set<unsigned long> wakes;
};
WakeBoard &wake_board() {
    // Allocated once and left alive on purpose: a static object would be destroyed at exit while a
    // daemon thread may still be waiting on its condition variable.
    static WakeBoard *board = new WakeBoard();
    return *board;
}

} // namespace

void DebuggerBridge::wake_held(unsigned long ident) {
    // Without the replaced sleep nobody would take the ident out of `wakes` again, so nothing is
    // recorded.
    if (!ident || !wait_sleep_patched_) return;
    WakeBoard &board = wake_board();
    {
        std::lock_guard<std::mutex> lock(board.mutex);
        // The wake-up is stored, not just signalled. If the thread is between two sleeps, its next
        // held sleep finds the ident and returns at once, so a command sent in that gap is not
        // left waiting. Several wake-ups before one sleep count as one.
        board.wakes.insert(ident);
    }
    // The held threads share one condition variable, so they are all notified and each checks for
    // its own ident.
    board.cv.notify_all();
}

void DebuggerBridge::patch_wait_sleep() {
    if (!adapter_ || adapter_->wait_loop_module.is_none()) return;
    nb::handle module = adapter_->wait_loop_module;
    nb::object time = module.attr(qn::name<"time">());
    // The loop's module already has the replacement, from an earlier set-up. This bridge only
    // needs to know it, since wake_held does nothing while the flag is false.
    if (registry().is_patched(time)) {
        wait_sleep_patched_ = true;
        return;
    }
    nb::object real_sleep = time.attr(qn::name<"sleep">());
    // The loop's module gets a `time` of its own whose sleep, on a thread
    // the bridge holds, waits for a wake-up at most as long; every other
    // thread gets the real one itself, through the module's __getattr__, so
    // that no frame of ours is on its stack while it sleeps: a daemon thread
    // that wakes while the interpreter finalizes is ended inside the sleep,
    // which must not unwind through C++.
    nb::object held_sleep = nb::cpp_function(
        [](nb::handle seconds) -> nb::object {
            unsigned long me = PyThread_get_thread_ident();
            double s = PyFloat_AsDouble(seconds.ptr());
            if (s == -1.0 && PyErr_Occurred()) throw nb::python_error();
            // Written this way so that NaN counts as zero, like a negative number. The wait then
            // checks for a wake-up once and returns.
            if (!(s > 0)) s = 0;
            WakeBoard &board = wake_board();
            {
                // The GIL is released before the mutex is taken, so other threads can run and
                // reach wake_held. Locals are destroyed in reverse order, so the mutex is let go
                // before the GIL is asked for again; the other way round could deadlock with a
                // thread that holds the GIL and wants the mutex.
                nb::gil_scoped_release nogil;
                std::unique_lock<std::mutex> lock(board.mutex);
                board.cv.wait_for(lock, std::chrono::duration<double>(s), [&] { return board.wakes.count(me) != 0; });
                board.wakes.erase(me);
            }
            return nb::none();
        },
        nb::name("sleep"), nb::arg("seconds"));
    nb::object getattr = nb::cpp_function(
        [real_sleep, held_sleep, time](nb::handle name) -> nb::object {
            if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "sleep") == 0) {
                DebuggerBridge *b = g_active;
                // Decided on each lookup of time.sleep, by whether the calling thread is recorded
                // as suspended at that moment. One wait loop thus gets the wakeable sleep while
                // other threads using the same module get the real function.
                return b && b->in_suspended_threads(PyThread_get_thread_ident()) ? held_sleep : real_sleep;
            }
            PyObject *found = PyObject_GetAttr(time.ptr(), name.ptr()); // new reference
            if (!found) throw nb::python_error();
            return nb::steal(found);
        },
        nb::name("__getattr__"), nb::arg("name"));
    nb::object copy = nb::steal(PyModule_New("time"));
    if (!copy.is_valid()) throw nb::python_error();
    if (PyDict_Update(PyModule_GetDict(copy.ptr()), PyModule_GetDict(time.ptr())) < 0) throw nb::python_error();
    // A module's __getattr__ is asked just for names missing from its dict. Removing "sleep" is
    // what sends its lookup through the function above; the other names of `time` are found
    // directly in the copy.
    if (PyDict_DelItemString(PyModule_GetDict(copy.ptr()), "sleep") < 0) throw nb::python_error();
    if (PyDict_SetItemString(PyModule_GetDict(copy.ptr()), "__getattr__", getattr.ptr()) < 0) throw nb::python_error();
    registry().patch(module, nb::str("time"), copy);
    wait_sleep_patched_ = true;
}

bool TraceLoopRequest::can_be_executed_by(nb::handle thread_id) const {
    if (!nb::isinstance<nb::str>(thread_id)) return false;
    std::string id = nb::str(thread_id).c_str();
    // A target may carry a frame prefix, so a match on its tail after '|' counts too. Target
    // "__frame__:12|pid_7_id_9" matches "pid_7_id_9", but not "id_9", because the character before
    // that is not '|'. The size test comes first, which keeps the subtraction from going below
    // zero.
    return id == target || (id.size() < target.size() && target.compare(target.size() - id.size() - 1, std::string::npos,
                                                                        "|" + id) == 0);
}

void TraceLoopRequest::do_it(nb::handle) {
    {
        std::lock_guard<std::mutex> lock(mutex); // the waiter holds it only without the GIL
        // A request that timed out is `cancelled` but still sits in pydevd's queue, and it is
        // skipped here. Moving to `running` under the mutex settles the race with the waiter:
        // either the waiter cancels first and the work does not run, or the work runs and the
        // waiter stays for its outcome.
        if (state != State::pending) return;
        state = State::running;
    }
    // Moved out so that the request no longer refers to the callable while it runs. A moved-from
    // object is null, hence the explicit None.
    nb::object w = std::move(work);
    work = nb::none();
    try {
        result = w();
    } catch (nb::python_error &e) {
        error = qn::take_exception(e);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The result or error is in place before `done` is set under the mutex, so a waiter that
        // sees `done` can read both.
        state = State::done;
    }
    done.notify_all();
}

nb::object DebuggerBridge::run_in_trace_loop(nb::handle work, nb::handle thread, double timeout) {
    nb::object target = nb::borrow(thread);
    if (!target.is_valid() || target.is_none()) {
        target = nb::none();
        // With no thread named, the first listed one is taken that the bridge has recorded as
        // waiting and that pydevd also shows as suspended.
        for (nb::handle t : threads())
            if (suspended_threads_.count(ident_of(t)) && utils::debugger::is_suspended(t)) {
                target = nb::borrow(t);
                break;
            }
        if (target.is_none()) qn::raise<qn::RuntimeError>("No thread is held suspended in the debugger");
    }
    // On the held thread itself (a suspend listener), there is no loop to hand over to.
    if (ident_of(target) == ident_of(current_thread())) return nb::borrow(work)();
    if (!adapter_ || !adapter_->internal_queue)
        qn::raise<qn::RuntimeError>("Timeout waiting for trace loop cmd to finish");

    // One hand-over at a time: a second caller waits here until the first has its answer or has
    // given up. The timeout starts to count after this.
    qn::PyLockGuard serial(trace_loop_lock);
    nb::object pydevd_id = wait_for_thread(target);
    auto *request = new TraceLoopRequest();
    // Python owns the request from here on. `owner` keeps the raw pointer valid in this function,
    // and the queue's reference keeps the request alive if this caller gives up first.
    nb::object owner = nb::cast(request, nb::rv_policy::take_ownership);
    request->target = nb::str(pydevd_id).c_str();
    request->work = nb::borrow(work);
    py_db().attr("post_internal_command")(owner, pydevd_id);
    // Posted first, then woken: the thread has to find the request in its queue when its sleep
    // ends.
    wake_held(ident_of(target));

    bool cancelled = false;
    {
        // The held thread needs the GIL to run do_it, so waiting with it would block until the
        // timeout.
        nb::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lock(request->mutex);
        auto finished = [&] { return request->state == TraceLoopRequest::State::done; };
        if (!request->done.wait_for(lock, std::chrono::duration<double>(timeout), finished)) {
            // Example with a timeout of 2 seconds: if the request is still pending by then, it is
            // cancelled and the caller gets the error. If it started after 1.9 seconds and takes
            // 5, the caller waits for it to end.
            if (request->state == TraceLoopRequest::State::pending) {
                request->state = TraceLoopRequest::State::cancelled;
                cancelled = true;
            } else {
                // It runs already: its outcome is the answer.
                request->done.wait(lock, finished);
            }
        }
    }
    if (cancelled) {
        // The cancelled request may stay in the queue for long, so it lets go of the caller's work
        // now.
        request->work = nb::none();
        qn::raise<qn::RuntimeError>("Timeout waiting for trace loop cmd to finish");
    }
    // The request lets go of what it carried: the error's traceback holds
    // the held thread's frames, which hold the request.
    nb::object error = std::move(request->error), result = std::move(request->result);
    request->error = nb::none();
    request->result = nb::none();
    if (error.is_valid() && !error.is_none()) qn::rethrow(error);
    return result;
}

// ---- suspend bookkeeping

void DebuggerBridge::before_wait(nb::handle thread, nb::handle frame) {
    unsigned long ident = ident_of(thread);
    if (!ident) return;
    {
        // The old frame is moved into a local that dies after the map holds the new one. Dropping
        // a frame can run finalizers, and those must not find the map halfway through a change.
        nb::object previous;
        auto it = suspended_frames_.find(ident);
        if (it != suspended_frames_.end()) previous = std::move(it->second);
        suspended_frames_[ident] = nb::borrow(frame);
    }
    // Recorded before the listeners run: a failing one still gets its resume.
    suspended_threads_.insert(ident);
    // Its stop was muted, and the mute ended before it got here.
    if (muted_stops_.count(ident) && !stops_muted()) announce_muted_stops();
    // Suspend listeners hear just of stops in reloadable code, while note_resumed() fires
    // on_resume for each recorded thread. A resume listener must therefore cope with a resume
    // whose suspend it was not told of.
    if (is_reloadable(frame)) fire(Hook::on_suspend, thread);
}

bool DebuggerBridge::note_resumed(nb::handle thread) {
    unsigned long ident = ident_of(thread);
    if (!ident) return false;
    muted_stops_.erase(ident);
    // erase reports whether the thread was recorded, so a second call for the same stop returns
    // false and fires nothing. Kept notices are dropped before this test, since a thread that has
    // moved on needs no late stop notice.
    if (!suspended_threads_.erase(ident)) return false;
    {
        nb::object gone;
        auto it = suspended_frames_.find(ident);
        if (it != suspended_frames_.end()) {
            gone = std::move(it->second);
            suspended_frames_.erase(it);
        }
    }
    fire(Hook::on_resume, thread);
    return true;
}

nb::object DebuggerBridge::suspended_frame(nb::handle thread) const {
    unsigned long ident = ident_of(thread);
    if (!ident) return nb::none();
    auto it = suspended_frames_.find(ident);
    return it == suspended_frames_.end() ? nb::none() : it->second;
}

bool DebuggerBridge::is_suspended_in(nb::handle thread, nb::handle frame) const {
    nb::object held = suspended_frame(thread);
    return !held.is_none() && held.is(frame);
}

nb::dict DebuggerBridge::suspended_frames() const {
    nb::dict d;
    for (auto &[ident, frame] : suspended_frames_) d[nb::int_(ident)] = frame;
    return d;
}

void DebuggerBridge::clear_suspended_frames() {
    // The frames are moved out first and released when `gone` dies, at which point the map is
    // already empty for finalizers that look at it.
    std::vector<nb::object> gone;
    for (auto &[ident, frame] : suspended_frames_) gone.push_back(std::move(frame));
    suspended_frames_.clear();
}

// ---- wrappers

void DebuggerBridge::patch_wait_suspend() {
    nb::object db = py_db();
    nb::object replaced = db.attr("_do_wait_suspend");
    if (registry().is_patched(replaced)) return;
    nb::object wrapper = nb::cpp_function(
        [replaced](nb::args args, nb::kwargs kwargs) -> nb::object {
            // Finds an argument whether the caller passed it by keyword or by position. A missing
            // or falsy keyword falls back to the position, and a missing position gives None, for
            // which before_wait does nothing.
            auto pick = [&](const char *key, size_t pos) -> nb::object {
                if (kwargs.contains(key) && qn::truthy(kwargs[key])) return kwargs[key];
                return pos < nb::len(args) ? nb::object(args[pos]) : nb::none();
            };
            nb::object thread = pick("thread", 0), frame = pick("frame", 1);
            if (DebuggerBridge *b = g_active) errors::run_error_guarded([&] { b->before_wait(thread, frame); });
            // Runs on each way out of the wait, an exception included, so a thread does not stay
            // recorded as suspended. Both ends look up g_active again, because the bridge may go
            // away during the wait.
            auto resumed = qn::on_scope_exit([&] {
                if (DebuggerBridge *b = g_active) errors::run_error_guarded([&] { b->note_resumed(thread); });
            });
            return call_through(replaced, args, kwargs);
        },
        nb::name("_do_wait_suspend"));
    registry().patch(db, nb::str("_do_wait_suspend"), wrapper);
}

namespace {

// The key pydevd files a thread's queue under: a frame's id names its thread
// after its last '|'.
nb::object queue_key(nb::handle thread_id) {
    // "__frame__:140|pid_5_id_3" gives "pid_5_id_3", and an id without the prefix is returned
    // unchanged. With the prefix but no '|', rfind gives npos, npos + 1 is 0, and the whole id is
    // the key.
    std::string id = nb::str(thread_id).c_str();
    if (id.rfind("__frame__", 0) == 0) id = id.substr(id.rfind('|') + 1);
    return nb::str(id.c_str(), id.size());
}

// Makes `table[key]` as its default_factory would, kept only if no other
// thread stored one meanwhile (the factory runs Python, so it may switch).
void ensure_entry(nb::handle table, nb::handle key) {
    int has = PyDict_Contains(table.ptr(), key.ptr());
    if (has < 0) throw nb::python_error();
    if (has) return;
    nb::object made = table.attr(qn::name<"default_factory">())();
    if (!PyDict_SetDefault(table.ptr(), key.ptr(), made.ptr())) throw nb::python_error(); // borrowed
}

} // namespace

// Makes a thread's queue entry before pydevd's own lookup does. When two threads ask for a new key
// at once, both then end up with the same stored object, so that a command is not posted to a
// queue the held thread does not read.
void DebuggerBridge::patch_internal_queues() {
    nb::object db = py_db();
    const char *getter = nullptr;
    for (const char *name : {"get_internal_queue_and_event", "get_internal_queue"})
        if (nb::hasattr(db, name)) {
            getter = name;
            break;
        }
    if (!getter) return;
    nb::object replaced = db.attr(getter);
    if (registry().is_patched(replaced)) return;
    std::vector<nb::object> tables;
    for (const char *name : {"_cmd_queue", "_thread_events"}) {
        nb::object table = nb::getattr(db, name, nb::none());
        // Just tables that create missing entries are handled. A plain dict has no default_factory
        // to call, and its misses stay pydevd's business.
        if (PyDict_Check(table.ptr()) && qn::truthy(nb::getattr(table, "default_factory", nb::none())))
            tables.push_back(std::move(table));
    }
    if (tables.empty()) return;
    nb::object wrapper = nb::cpp_function(
        [replaced, tables](nb::handle thread_id) -> nb::object {
            if (nb::isinstance<nb::str>(thread_id)) {
                nb::object key = queue_key(thread_id);
                for (const nb::object &table : tables) ensure_entry(table, key);
            }
            return replaced(thread_id);
        },
        nb::name(getter), nb::arg("thread_id"));
    registry().patch(db, nb::str(getter), wrapper);
}

void DebuggerBridge::patch_breakpoints_changed() {
    nb::object db = py_db();
    nb::object replaced = db.attr("on_breakpoints_changed");
    if (registry().is_patched(replaced)) return;
    nb::object wrapper = nb::cpp_function(
        [replaced](nb::args args, nb::kwargs kwargs) -> nb::object {
            // pydevd's own handling goes first, and if it raises, the bridge's part is not run.
            nb::object result = call_through(replaced, args, kwargs);
            if (DebuggerBridge *b = g_active) errors::run_error_guarded([&] { b->on_breakpoints_changed(); });
            return result;
        },
        nb::name("on_breakpoints_changed"));
    registry().patch(db, nb::str("on_breakpoints_changed"), wrapper);
}

void DebuggerBridge::patch_process_command() {
    // Only the line protocol's reader hands its commands here.
    nb::object reader = nb::getattr(adapter_->comm, "ReaderThread", nb::none());
    if (reader.is_none()) return;
    nb::object replaced = nb::getattr(reader, "process_command", nb::none());
    if (replaced.is_none() || registry().is_patched(replaced)) return;
    // Set on the class, not on one reader, so `self` arrives as the first argument and is put back
    // in front of the others for the original. The step hooks fire before pydevd handles the
    // command, so listeners run while the thread is still held. The third positional argument is
    // the command's text.
    nb::object wrapper = nb::cpp_function(
        [replaced](nb::handle self, nb::args args, nb::kwargs kwargs) -> nb::object {
            if (DebuggerBridge *b = g_active)
                errors::run_error_guarded([&] {
                    if (nb::len(args) >= 3) b->on_command(args[0], args[2]);
                });
            return call_with_first(replaced, self, args, kwargs);
        },
        nb::is_method(), nb::name("process_command"));
    registry().patch(reader, nb::str("process_command"), wrapper);
}

void DebuggerBridge::on_command(nb::handle cmd_id, nb::handle text) {
    int id = nb::cast<int>(nb::int_(cmd_id));
    Hook which;
    if (cmd::is_step_over(id)) which = Hook::on_step_over;
    else if (cmd::is_step_into(id)) which = Hook::on_step_into;
    else return;
    // For a step command the text is compared as a whole with the threads' pydevd ids. If no
    // listed thread has that id, no hook fires.
    nb::object thread = find_thread(text);
    if (!thread.is_none()) fire(which, thread);
}

void DebuggerBridge::patch_add_command() {
    nb::object writer = nb::getattr(py_db(), "writer", nb::none());
    if (writer.is_none()) return;
    nb::object replaced = writer.attr("add_command");
    if (registry().is_patched(replaced)) return;
    nb::object wrapper = nb::cpp_function(
        [replaced](nb::handle message) -> nb::object {
            DebuggerBridge *b = g_active;
            if (b && !b->muted_command_ids().empty()) {
                // `drop` starts false, so a message whose id cannot be read is sent on. A message
                // with no id counts as 0 and is not muted. Stop notices that are dropped are also
                // kept, because the thread may still be held when the mute ends and the IDE has to
                // learn of it then.
                bool drop = false;
                errors::run_error_guarded([&] {
                    errors::run_defensive([&] {
                        nb::object id = nb::getattr(message, "id", nb::none());
                        int cmd_id = id.is_none() ? 0 : nb::cast<int>(id);
                        drop = cmd_id && b->is_muted(cmd_id);
                        if (drop && (cmd_id == cmd::THREAD_SUSPEND || cmd_id == cmd::THREAD_SUSPEND_SINGLE_NOTIFICATION))
                            b->keep_muted_stop(message);
                    });
                });
                if (drop) return nb::none();
            }
            return replaced(message);
        },
        nb::name("add_command"));
    registry().patch(writer, nb::str("add_command"), wrapper);
}

// ---- breakpoints

nb::object DebuggerBridge::pydevd_breakpoints() const { return py_db().attr("breakpoints"); }

namespace {
// One snapshot of the table: (file, [(line, breakpoint)]) in its order, taken
// in one step so pydevd's threads changing it cannot disturb the walk.
std::vector<std::pair<nb::object, std::vector<std::pair<nb::object, nb::object>>>> snapshot_of(nb::handle table) {
    std::vector<std::pair<nb::object, std::vector<std::pair<nb::object, nb::object>>>> out;
    nb::object files = nb::steal(PyDict_Items(table.ptr()));
    if (!files.is_valid()) throw nb::python_error();
    for (nb::handle item : files) {
        nb::object lines = nb::steal(PyDict_Items(nb::object(item[1]).ptr()));
        if (!lines.is_valid()) throw nb::python_error();
        std::vector<std::pair<nb::object, nb::object>> entries;
        for (nb::handle entry : lines) entries.emplace_back(entry[0], entry[1]);
        out.emplace_back(item[0], std::move(entries));
    }
    return out;
}
} // namespace

nb::list DebuggerBridge::breakpoints() const {
    nb::list out;
    nb::object path = path_class();
    for (auto &[file, entries] : snapshot_of(pydevd_breakpoints()))
        for (auto &[line, bp] : entries)
            out.append(breakpoint_spec_type()(
                nb::arg("file") = path(file), nb::arg("line") = bp.attr("line"),
                nb::arg("func_name") = bp.attr("func_name"), nb::arg("condition") = bp.attr("condition"),
                nb::arg("expression") = bp.attr("expression"), nb::arg("hit_condition") = bp.attr("hit_condition"),
                nb::arg("is_logpoint") = bp.attr("is_logpoint"), nb::arg("suspend_policy") = bp.attr("suspend_policy")));
    return out;
}

nb::list DebuggerBridge::breakpoints_at(nb::handle file, nb::handle line) const {
    nb::list out;
    // `file` is compared as given, without resolving it. A path that reaches the same file through
    // a symbolic link does not match here, unlike in table_entry().
    for (nb::handle spec : breakpoints())
        if (field(spec, "line").equal(line) && field(spec, "file").equal(file)) out.append(spec);
    return out;
}

bool DebuggerBridge::has_breakpoint_in(nb::handle filename, nb::handle start_line, nb::handle end_line,
                                       nb::handle func_name) const {
    nb::object db = py_db();
    if (db.is_none()) return false;
    return has_breakpoint_in_table(db.attr(qn::name<"breakpoints">()), filename, start_line, end_line, func_name);
}

bool DebuggerBridge::has_breakpoint_in_table(nb::handle table, nb::handle filename, nb::handle start_line,
                                             nb::handle end_line, nb::handle func_name) const {
    if (!PyDict_Check(table.ptr()) || PyDict_GET_SIZE(table.ptr()) == 0) return false;
    // Every call of instrumented code asks: the answer is kept per question
    // for as long as neither pydevd's table nor the file's entry changes (a
    // dict's version tag is new on each change, and unique to the dict).
    bool keyed = PyUnicode_CheckExact(filename.ptr()) && PyLong_CheckExact(start_line.ptr()) &&
                 PyLong_CheckExact(end_line.ptr()) && PyUnicode_CheckExact(func_name.ptr());
    RangeKey key{};
    if (keyed) {
        // The key holds the addresses of the two strings, not their text, which makes the lookup
        // cheap. The stored answer keeps references to both, so an address cannot be reused by
        // another string while its entry exists. Numbers too large for a long are answered without
        // the cache.
        key = {filename.ptr(), func_name.ptr(), PyLong_AsLong(start_line.ptr()), PyLong_AsLong(end_line.ptr())};
        if (PyErr_Occurred()) {
            PyErr_Clear();
            keyed = false;
        }
    }
    if (keyed) {
        auto it = range_answers_.find(key);
        if (it != range_answers_.end()) {
            const RangeAnswer &a = it->second;
            // The order of these tests matters. `lines` is a borrowed pointer, and it is read only
            // after the table proved to be the same and unchanged, which means the table still
            // holds that dict. For a file without an entry `lines` is null and the table's version
            // alone decides.
            if (a.table == table.ptr() && a.table_version == qn::compat::dict_version(table.ptr()) &&
                (!a.lines || a.lines_version == qn::compat::dict_version(a.lines)))
                return a.answer;
        }
    }
    PyObject *lines = nullptr; // borrowed
    bool answer = breakpoint_in_file(table, filename, start_line, end_line, func_name, &lines);
    if (keyed) {
        // Questions come from the code of the program: a reload adds new ones.
        if (range_answers_.size() >= 4096) range_answers_.clear();
        RangeAnswer &a = range_answers_[key];
        a.file = nb::borrow(filename);
        a.name = nb::borrow(func_name);
        a.table = table.ptr();
        a.table_version = qn::compat::dict_version(table.ptr());
        a.lines = lines && PyDict_Check(lines) ? lines : nullptr;
        a.lines_version = a.lines ? qn::compat::dict_version(lines) : 0;
        a.answer = answer;
    }
    return answer;
}

bool DebuggerBridge::breakpoint_in_file(nb::handle table, nb::handle filename, nb::handle start_line,
                                        nb::handle end_line, nb::handle func_name, PyObject **found) const {
    // pydevd keys the table by its own form of the path, lowered on Windows.
    PyObject *lines = PyDict_GetItemWithError(table.ptr(), filename.ptr()); // borrowed
    if (!lines && PyErr_Occurred()) throw nb::python_error();
    nb::object lowered;
    if (!lines && utils::platform_info::is_windows()) {
        lowered = nb::borrow(filename).attr("lower")();
        lines = PyDict_GetItemWithError(table.ptr(), lowered.ptr()); // borrowed
        if (!lines && PyErr_Occurred()) throw nb::python_error();
    }
    // `found` stays null here, so the caller caches this answer against the table's version alone;
    // adding the file changes that version.
    if (!lines) return false;
    *found = lines;
    if (start_line.is_none() || end_line.is_none() || !PyDict_Check(lines)) return false;
    // Asked on every entry of an instrumented frame: the lines are compared
    // in C when they are ints, and the table is walked in place (a
    // breakpoint's func_name read may run Python, so the table is held).
    nb::object held = nb::borrow(lines);
    long first = 0, last = 0;
    bool plain = PyLong_CheckExact(start_line.ptr()) && PyLong_CheckExact(end_line.ptr());
    if (plain) {
        first = PyLong_AsLong(start_line.ptr());
        last = PyLong_AsLong(end_line.ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            plain = false;
        }
    }
    // An invalid list serves as "nothing in range yet", which spares an allocation on the common
    // way out.
    nb::list matching = nb::steal<nb::list>(nb::handle()); // made at the first line in range
    Py_ssize_t pos = 0;
    PyObject *line, *bp; // borrowed
    // PyDict_Next needs a dict that does not change during the walk. The breakpoints in range are
    // therefore collected first, and their func_name is read after the loop, since that read may
    // run Python.
    while (PyDict_Next(held.ptr(), &pos, &line, &bp)) {
        if (plain && PyLong_CheckExact(line)) {
            long at = PyLong_AsLong(line);
            if (at == -1 && PyErr_Occurred()) throw nb::python_error();
            if (at < first || at > last) continue;
        } else if (!(start_line <= nb::handle(line) && nb::handle(line) <= end_line)) {
            continue;
        }
        if (!matching.is_valid()) matching = nb::list();
        matching.append(nb::handle(bp));
    }
    if (!matching.is_valid()) return false;
    for (nb::handle bp : matching)
        if (nb::getattr(bp, "func_name").equal(func_name)) return true;
    return false;
}

nb::dict DebuggerBridge::describe_breakpoints() const {
    nb::dict out;
    for (auto &[file, entries] : snapshot_of(pydevd_breakpoints())) {
        nb::object key = sanitizing::path_of(file);
        // Two files may come out of sanitizing under the same key; their lines are then merged
        // instead of the later file replacing the earlier.
        nb::object lines = out.contains(key) ? nb::object(out[key]) : nb::object(nb::dict());
        for (auto &[line, bp] : entries) {
            // Conditions and expressions are the user's code: only whether there is one.
            nb::dict d;
            d["func_name"] = sanitizing::name_of(bp.attr("func_name"));
            for (const char *name : {"condition", "expression", "hit_condition"}) {
                nb::object v = bp.attr(name);
                d[name] = nb::bool_(!v.is_none() && qn::truthy(v));
            }
            lines[line] = d;
        }
        out[key] = lines;
    }
    return out;
}

void DebuggerBridge::snapshot_breakpoints() const {
    if (nb::len(known_breakpoints) != 0 || py_db().is_none()) return;
    logger().info("Initial breakpoints", {.fields = describe_breakpoints()});
}

void DebuggerBridge::on_breakpoints_changed() {
    nb::object table = pydevd_breakpoints();
    if (known_breakpoints.equal(table)) return;
    // Two levels: pydevd changes its per-file tables in place.
    nb::dict copy;
    for (auto &[file, entries] : snapshot_of(table)) {
        nb::dict lines;
        for (auto &[line, bp] : entries) lines[line] = bp;
        copy[file] = lines;
    }
    known_breakpoints = copy;
    logger().debug("Breakpoints changed", {.fields = describe_breakpoints()});
}

// Returns the new value, two above the last one, so the numbers keep the parity seq_ started with.
long DebuggerBridge::next_seq() { return seq_ += 2; }

nb::object DebuggerBridge::call_command(int id, const std::string &text, bool quiet_stderr) {
    nb::object send = adapter_ ? adapter_->process_net_command : nb::object();
    if (!send.is_valid() || send.is_none()) send = qn::import("_pydevd_bundle.pydevd_process_net_command").attr("process_net_command");
    nb::object db = py_db();
    nb::object result;
    auto call = [&] { result = send(db, id, next_seq(), nb::str(text.c_str(), text.size())); };
    if (quiet_stderr) qn::with_context(utils::common::redirect_stderr(), call);
    else call();
    return result;
}

namespace {
// The table's own key for a breakpoint's file, and its breakpoint on that
// breakpoint's line; invalid objects when it has none.
std::pair<nb::object, nb::object> table_entry(nb::handle table, nb::handle spec) {
    // The spec's path is resolved, while the table's keys are taken as they stand. The key is
    // handed back in pydevd's own spelling because a removal and own_ids_ have to use exactly
    // that.
    nb::object want = resolved(field(spec, "file"));
    nb::object line = field(spec, "line");
    nb::object path = path_class();
    for (auto &[file, entries] : snapshot_of(table))
        for (auto &[l, bp] : entries)
            if (l.equal(line) && path(file).equal(want)) return {file, bp};
    return {nb::object(), nb::object()};
}
} // namespace

void DebuggerBridge::add_breakpoint(nb::handle spec) {
    if (!is_debugging()) return;
    logger().debug("Adding breakpoints", {.fields = spec.attr("log_fields")()});
    nb::object file = field(spec, "file"), line = field(spec, "line"), func_name = field(spec, "func_name");
    nb::object condition = field(spec, "condition"), expression = field(spec, "expression");
    nb::object hit_condition = field(spec, "hit_condition"), policy = field(spec, "suspend_policy");
    std::string file_text = plain_field(file, "file");
    std::string func_text = plain_field(func_name, "function name");
    long line_no = nb::cast<long>(line);
    nb::object db = py_db();
    // Ids the IDE never uses: its own are positive (or the line, by line).
    long own_id = --next_own_id_;
    if (adapter_ && adapter_->breakpoint_form == Adapter::BreakpointForm::api) {
        // The API form gets the text "None" for a missing function name, the same word the command
        // texts carry.
        auto none_text = [](nb::handle v) -> nb::object { return v.is_none() ? nb::object(nb::str("None")) : nb::borrow(v); };
        qn::with_context(utils::common::redirect_stderr(), [&] {
            adapter_->api.attr("add_breakpoint")(db, nb::str(file_text.c_str()), "python-line", own_id, line_no,
                                                condition, none_text(func_name), expression, policy, hit_condition,
                                                field(spec, "is_logpoint"));
        });
    } else {
        bool with_id = qn::truthy(nb::getattr(db, "_set_breakpoints_with_id", nb::bool_(false)));
        std::string text;
        if (with_id)
            text = std::to_string(own_id) + "\tpython-line\t" + file_text + "\t" + std::to_string(line_no) + "\t" +
                   func_text + "\t" + escaped(condition) + "\t" + escaped(expression) + "\t" + escaped(hit_condition) +
                   "\t" + (qn::truthy(field(spec, "is_logpoint")) ? "True" : "False") + "\t" + text_of(policy);
        else {
            own_id = line_no;
            text = "python-line\t" + file_text + "\t" + std::to_string(line_no) + "\t" + func_text + "\t" +
                   text_of(policy) + "\t" + escaped(condition) + "\t" + escaped(expression);
        }
        call_command(cmd::SET_BREAK, text, true);
    }
    // Looking the breakpoint up again also checks that pydevd took it, as spec_find_in raises when
    // the table lacks it. The hit condition is set on the object because the by-line text has no
    // field for it.
    nb::object bp = spec.attr("find_in")(nb::arg("debugger") = db);
    bp.attr("hit_condition") = hit_condition;
    auto [key, found] = table_entry(pydevd_breakpoints(), spec);
    // Remembered under the table's own key and the line, so that remove_breakpoint can name the
    // breakpoint by the id it was added with.
    if (key.is_valid()) own_ids_[{nb::str(key).c_str(), line_no}] = own_id;
}

void DebuggerBridge::add_breakpoints(nb::handle specs) {
    for (nb::handle spec : specs) add_breakpoint(spec);
}

void DebuggerBridge::remove_breakpoint(nb::handle spec) {
    bool present = false;
    for (nb::handle s : breakpoints())
        if (s.equal(spec)) {
            present = true;
            break;
        }
    if (!present) return;
    logger().debug("Deleting breakpoint", {.fields = spec.attr("log_fields")()});
    nb::object db = py_db();
    auto [key, bp] = table_entry(pydevd_breakpoints(), spec);
    long line_no = nb::cast<long>(field(spec, "line"));
    if (!key.is_valid()) return;
    std::string key_text = plain_field(key, "file");
    // The id pydevd holds it under: ours, or the IDE's.
    long id = line_no;
    bool found = false;
    auto own = own_ids_.find({key_text, line_no});
    nb::object by_id = nb::getattr(db, "file_to_id_to_line_breakpoint", nb::none());
    if (nb::isinstance<nb::dict>(by_id) && nb::borrow<nb::dict>(by_id).contains(key)) {
        nb::dict ids = nb::borrow<nb::dict>(by_id[key]);
        if (own != own_ids_.end() && ids.contains(nb::int_(own->second))) {
            id = own->second;
            found = true;
        }
        if (!found)
            for (auto [k, v] : nb::borrow<nb::dict>(nb::steal(PyDict_Copy(ids.ptr()))))
                if (v.is(bp)) {
                    id = nb::cast<long>(k);
                    found = true;
                    break;
                }
    }
    // Forgotten in each case, also when the IDE's id was used, so that a stale id is not taken for
    // a later breakpoint on this line.
    if (own != own_ids_.end()) own_ids_.erase(own);
    if (adapter_ && adapter_->breakpoint_form == Adapter::BreakpointForm::api) {
        qn::with_context(utils::common::redirect_stderr(),
                         [&] { adapter_->api.attr("remove_breakpoint")(db, key, "python-line", id); });
    } else {
        call_command(cmd::REMOVE_BREAK, "python-line\t" + key_text + "\t" + std::to_string(id), true);
    }
}

nb::list DebuggerBridge::clear_breakpoints() {
    nb::list removed;
    // One pass over one snapshot; stop when a pass removes nothing.
    while (true) {
        nb::list now = breakpoints();
        if (nb::len(now) == 0) break;
        for (nb::handle spec : now) {
            remove_breakpoint(spec);
            removed.append(spec);
        }
        // Three breakpoints that become one and then none take two passes; three that stay three
        // end the loop after the first. A spec is listed once per attempt, so one that outlives a
        // pass can appear twice in the result.
        if (nb::len(breakpoints()) >= nb::len(now)) break;
    }
    return removed;
}

// ---- threads

nb::list DebuggerBridge::threads() const {
    nb::object listing = orig_get_threads;
    // Before the original listing has been stored, the adapter's module is asked instead. With
    // neither there is nothing to list and the call raises.
    if (listing.is_none() && adapter_) listing = nb::getattr(adapter_->pydevd_utils, "get_non_pydevd_threads", nb::none());
    if (listing.is_none()) qn::raise<qn::RuntimeError>("No debugger's thread listing: the bridge is not set up");
    return nb::list(listing());
}

nb::object DebuggerBridge::wait_for_thread(nb::handle thread) const {
    unsigned long want = ident_of(thread);
    // Up to five rounds with a pause of 10 ms after each, for a thread that is not listed yet or
    // has no id yet. A thread that has not started has ident 0, matches nothing and ends in the
    // error.
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (nb::handle listed : threads()) {
            // The ident first: only the thread sought may wait for its id.
            if (ident_of(listed) != want || !want) continue;
            if (!utils::thread::wait_for_pydevd_id(listed)) continue;
            nb::object id = nb::getattr(listed, "__pydevd_id__", nb::none());
            if (qn::truthy(id)) return id;
        }
        utils::common::pause(nb::float_(0.01));
    }
    qn::raise<qn::RuntimeError>("Can't find thread with id {}", want);
}

nb::object DebuggerBridge::find_thread(nb::handle pydevd_id) const {
    for (nb::handle listed : threads()) {
        nb::object id = nb::getattr(listed, "__pydevd_id__", nb::none());
        if (!id.is_none() && id.equal(pydevd_id)) return nb::borrow(listed);
    }
    return nb::none();
}

void DebuggerBridge::send_thread_command(int id, nb::handle thread, const char *log_message, const std::string &extra) {
    if (log_message) logger().debug(log_message, {.fields = nb::dict()});
    std::string pydevd_id = nb::str(wait_for_thread(thread)).c_str();
    call_command(id, pydevd_id + extra, false);
    // Two ways of waking, since the builds wait differently: this one ends the replaced sleep of a
    // polling loop, and the event below serves builds that wait on one. Both come after the
    // command, so the thread finds its new state when it wakes.
    wake_held(ident_of(thread));
    // A held thread of pydevd 3.x reads its new state when its event is set
    // or its wait (0.2 s) runs out, and the command sets no event: it is
    // woken at once, as a posted command wakes it.
    nb::object db = py_db();
    nb::object queues = nb::getattr(db, "get_internal_queue_and_event", nb::none());
    // A build without this getter has no event to set, so the wake-up above is the whole job.
    if (queues.is_none()) return;
    nb::object pair = queues(nb::str(pydevd_id.c_str(), pydevd_id.size()));
    nb::object event = nb::borrow<nb::tuple>(pair)[1];
    qn::threading::set(event);
}

void DebuggerBridge::resume_thread(nb::handle thread) { send_thread_command(cmd::THREAD_RUN, thread, "Resuming thread"); }
void DebuggerBridge::step_over(nb::handle thread) { send_thread_command(cmd::STEP_OVER, thread, "Stepping over"); }
void DebuggerBridge::step_into(nb::handle thread) { send_thread_command(cmd::STEP_INTO, thread, "Stepping into"); }
void DebuggerBridge::step_return(nb::handle thread) { send_thread_command(cmd::STEP_RETURN, thread, nullptr); }

void DebuggerBridge::set_next_statement(long line, nb::handle thread, nb::handle func_name) {
    std::string message = "Go to line \"" + std::to_string(line) + "\" in \"" + text_of(func_name) + "\"";
    logger().debug(message);
    std::string pydevd_id = nb::str(wait_for_thread(thread)).c_str();
    call_command(cmd::SET_NEXT_STATEMENT, pydevd_id + "\t" + std::to_string(line) + "\t" + text_of(func_name), false);
    wake_held(ident_of(thread));
}

void DebuggerBridge::mark_code_skip(nb::handle code) {
    if (!adapter_ || adapter_->skip_key == Adapter::SkipKey::off) return;
    adapter_->frame_skips[adapter_->skip_key_of(code)] = 1;
}

void DebuggerBridge::mark_frame_skip(nb::handle symbol) {
    if (!adapter_ || adapter_->skip_key == Adapter::SkipKey::off) return;
    namespace model = code_model::symbol_model;
    nb::object start = model::start_line_of(symbol);
    nb::object path = nb::str(model::path_of_module(model::module_of(symbol)));
    // The tuple is this build's own key; a build keyed by code objects is
    // marked through mark_code_skip with the frame's code.
    if (adapter_->skip_key == Adapter::SkipKey::tuple)
        adapter_->frame_skips[nb::make_tuple(start, model::name_of(symbol), path)] = 1;
}

bool DebuggerBridge::wait_for_suspend(nb::handle thread, double timeout, bool raise_on_fail) {
    logger().debug("Waiting until thread \"" + std::to_string(ident_of(thread)) + "\" suspended");
    double elapsed = 0.0;
    while (!utils::debugger::is_suspended(thread)) {
        utils::common::pause(nb::float_(0.1));
        // Counts the pauses, not the clock. With a timeout of 0.25 the thread is checked at the
        // start and after 0.1 and 0.2, and the wait gives up after the third pause, at 0.3. A
        // thread that is suspended already returns true without a pause.
        elapsed += 0.1;
        if (elapsed >= timeout) {
            logger().warning("Timeout waiting for thread \"" + std::to_string(ident_of(thread)) + "\"");
            if (raise_on_fail) qn::raise<qn::TimeoutError>("Timeout waiting for suspend");
            return false;
        }
    }
    return true;
}

void DebuggerBridge::run_to_line(long line, nb::handle thread, nb::handle path, nb::handle func_name) {
    nb::dict fields;
    fields["thread_id"] = nb::int_(ident_of(thread));
    logger().info("Run and break in line \"" + std::to_string(line) + "\"", {.fields = fields});
    nb::object spec = breakpoint_spec_type()(nb::arg("file") = resolved(path), nb::arg("line") = line,
                                             nb::arg("func_name") = func_name);
    // A breakpoint of the user's on that line comes back as it was.
    nb::object kept;
    // Looked up before the temporary breakpoint goes in, because afterwards the table has that one
    // on the line.
    if (is_debugging()) kept = table_entry(pydevd_breakpoints(), spec).second;
    add_breakpoint(spec);
    auto restore = qn::on_scope_exit([&] {
        remove_breakpoint(spec);
        // The user's breakpoint is put back only if the line is free by now. If the IDE has set
        // one there while the thread ran, that one stays.
        if (!kept.is_valid() || !is_debugging() || table_entry(pydevd_breakpoints(), spec).second.is_valid()) return;
        add_breakpoint(breakpoint_spec_type()(
            nb::arg("file") = field(spec, "file"), nb::arg("line") = line, nb::arg("func_name") = kept.attr("func_name"),
            nb::arg("condition") = kept.attr("condition"), nb::arg("expression") = kept.attr("expression"),
            nb::arg("hit_condition") = kept.attr("hit_condition"), nb::arg("is_logpoint") = kept.attr("is_logpoint"),
            nb::arg("suspend_policy") = kept.attr("suspend_policy")));
    });
    resume_thread(thread);
    wait_for_suspend(thread);
}

int DebuggerBridge::step_cmd(nb::handle thread) const {
    nb::object info = nb::getattr(thread, "additional_info", nb::none());
    // -1 matches none of the step ids, so a thread without pydevd's info counts as not stepping.
    if (info.is_none()) return -1;
    nb::object c = nb::getattr(info, "pydev_step_cmd", nb::none());
    return c.is_none() ? -1 : nb::cast<int>(c);
}

bool DebuggerBridge::is_stepping(nb::handle thread) const {
    int c = step_cmd(thread);
    return cmd::is_step_into(c) || cmd::is_step_over(c) || c == cmd::STEP_RETURN || c == cmd::STEP_RETURN_MY_CODE;
}

// ---- pydevd's calls

void DebuggerBridge::trace_frame_and_parents(nb::handle thread, nb::handle frame) {
    if (adapter_) adapter_->trace_frame_and_parents(py_db(), thread, frame);
}
void DebuggerBridge::clear_skip_caches() {
    if (adapter_) adapter_->clear_skip_caches(py_db());
}
void DebuggerBridge::suspend_here(nb::handle thread, nb::handle frame, int reason) {
    if (!adapter_) return;
    nb::object db = py_db();
    // The suspend is marked first and the wait comes second, in that order, because the wait is
    // what holds the thread in the state just set. The call comes back when the thread is resumed,
    // so `thread` must be the calling one.
    db.attr("set_suspend")(thread, reason);
    adapter_->do_wait_suspend(db, thread, frame);
}

// ---- collector

int DebuggerBridge::visit_typed(visitproc visit, void *arg) {
    for (nb::handle l : {hooks.on_return, hooks.on_exception, hooks.on_call, hooks.on_line, hooks.on_resume,
                         hooks.on_step_over, hooks.on_step_into, hooks.on_suspend})
        Py_VISIT(l.ptr());
    for (const Hooks::Native &n : hooks.natives) Py_VISIT(n.callback.ptr());
    for (auto &[ident, frame] : suspended_frames_) Py_VISIT(frame.ptr());
    for (auto &[ident, kept] : muted_stops_)
        for (nb::handle m : kept) Py_VISIT(m.ptr());
    return 0;
}

void DebuggerBridge::clear_typed() {
    // The references are moved into locals and the members reset first. Dropping a callback or
    // frame can run Python that comes back to the bridge, which then finds empty but valid
    // members.
    Hooks gone = std::move(hooks);
    hooks = Hooks();
    range_answers_.clear();
    clear_suspended_frames();
    std::unordered_map<unsigned long, std::vector<nb::object>> kept = std::move(muted_stops_);
    muted_stops_.clear();
}

// ---- BreakpointSpec

bool spec_eq(nb::handle spec, nb::handle other) {
    int is = PyObject_IsInstance(other.ptr(), breakpoint_spec_type().ptr());
    if (is < 0) throw nb::python_error();
    if (!is) return false;
    // Two specs are equal when file and line agree; condition, hit condition and policy play no
    // part.
    if (!field(spec, "line").equal(field(other, "line"))) return false;
    // A path and its text name one file.
    nb::object path = path_class();
    return path(field(spec, "file")).equal(path(field(other, "file")));
}

nb::object spec_find_in(nb::handle spec, nb::handle debugger) {
    nb::object line = field(spec, "line"), file = field(spec, "file");
    nb::object want, path = path_class();
    for (auto &[key, entries] : snapshot_of(debugger.attr("breakpoints")))
        for (auto &[l, bp] : entries) {
            if (!l.equal(line)) continue;
            // Resolved at the first breakpoint on the right line and then reused, so a table with
            // none on that line costs no file system access.
            if (!want.is_valid()) want = resolved(file);
            if (path(key).equal(want)) return bp;
        }
    nb::str message = nb::str("Can't find breakpoint (file:{}, line:{})").format(file, line);
    PyErr_SetObject(breakpoint_not_found_type().ptr(), message.ptr());
    throw nb::python_error();
}

nb::dict spec_log_fields(nb::handle spec) {
    nb::dict d;
    d["file"] = sanitizing::path_of(field(spec, "file"));
    d["line"] = field(spec, "line");
    nb::object func = field(spec, "func_name");
    // A missing or empty function name is logged as the word "None" and is not passed to the
    // sanitizer.
    d["func_name"] = nb::isinstance<nb::str>(func) && nb::len(func) ? sanitizing::full_name_of(func) : nb::str("None");
    return d;
}

nb::object spec_to_line_breakpoint(nb::handle spec) {
    nb::object line = field(spec, "line"), cond = field(spec, "condition"), func = field(spec, "func_name"),
               expr = field(spec, "expression"), policy = field(spec, "suspend_policy"),
               hit = field(spec, "hit_condition"), logpoint = field(spec, "is_logpoint");
    // After a set-up, the adapter builds the object in the form it probed, with -1 as the id.
    // Without a set-up the class is called directly, provided pydevd is loaded; otherwise a
    // NameError is raised.
    if (g_active && g_active->adapter() && g_active->adapter()->line_breakpoint != Adapter::LineBreakpointForm::off)
        return g_active->adapter()->make_line_breakpoint(line, cond, func, expr, policy, hit, logpoint, -1);
    // Never the one to load pydevd.
    if (!loaded_pydevd().is_valid()) {
        PyErr_SetString(PyExc_NameError, "name 'LineBreakpoint' is not defined");
        throw nb::python_error();
    }
    nb::object cls = qn::import("_pydevd_bundle.pydevd_breakpoints").attr("LineBreakpoint");
    return cls(line, cond, func, expr, policy, nb::arg("hit_condition") = hit, nb::arg("is_logpoint") = logpoint);
}

} // namespace quillon::tarvine::debugger
