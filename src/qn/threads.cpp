#include "qn/threads.hpp"

#include "qn/compat/finalizing.hpp"
#include "qn/compat/main_thread.h"

#include "qn/exceptions.hpp"
#include "qn/gil.hpp"
#include "qn/names.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <cxxabi.h>
#include <unordered_map>
#include <vector>
#include <algorithm>

namespace qn {

namespace {

// How long the exit hook waits for runtime threads to leave our code.
constexpr auto kExitJoin = std::chrono::milliseconds(1000);
constexpr auto kExitPoll = std::chrono::milliseconds(20);

struct Registry {
    std::mutex mu;
    std::condition_variable changed; // a thread left, or the process is ending
    // Threads inside runtime code, by ident.
    struct Counts {
        int scopes = 0;  // scopes entered
        int busy = 0;    // of them, bodies of runtime threads
        int waiting = 0; // in a wakeable wait right now
        bool woken = false; // left a wait at exit: already on its way out
    };
    std::unordered_map<unsigned long, Counts> inside;
};

// Allocated once and, in a forked child, replaced (the parent's other
// threads, and whatever lock they held, do not exist there).
Registry *g_registry = new Registry;
std::atomic<bool> g_ending{false};
bool g_hook_registered = false; // under the GIL
PyObject *g_time_sleep = nullptr; // the interpreter's own time.sleep; immortal

unsigned long g_main_ident = 0; // set with the hook

[[noreturn]] void park_thread() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The GIL released for the life of the scope, as nb::gil_scoped_release
// does; but a runtime thread that would take it back once the interpreter
// finalizes stays parked instead. The interpreter ends such a thread by
// unwinding its stack, which cannot pass a destructor or nanobind's
// dispatcher ("terminate called without an active exception"); parked, it
// ends with the process.
class NoGil {
public:
    NoGil() : state_(PyEval_SaveThread()) {}
    ~NoGil() {
        if (compat::interpreter_finalizing() && PyThread_get_thread_ident() != g_main_ident)
            park_thread();
        PyEval_RestoreThread(state_);
    }
    NoGil(const NoGil &) = delete;
    NoGil &operator=(const NoGil &) = delete;

private:
    PyThreadState *state_;
};

// std::unique_lock for the registry, waiting with the GIL released.
std::unique_lock<std::mutex> lock_registry(std::mutex &mu) {
    std::unique_lock<std::mutex> lock(mu, std::defer_lock);
    if (lock.try_lock()) return lock;
    NoGil nogil;
    lock.lock();
    return lock;
}

void reset_in_child() {
    g_registry = new Registry; // the old one may be locked forever; dropped on purpose
    // The fork left every other thread behind, and the interpreter frees
    // their states without what their frames still hold: the runtime's
    // objects those threads ran on stay alive in the child, not leaks to
    // report at its exit. Read before the interpreter drops those states.
    if (qn_compat_other_thread_states()) nb::set_leak_warnings(false);
}

void raise_exit() { raise_object(PyExc_SystemExit); }

bool is_main_thread() { return PyThread_get_thread_ident() == g_main_ident; }


std::vector<void (*)()> g_exit_steps; // under the GIL

void stop_runtime_threads() {
    Registry &r = *g_registry;
    {
        auto lock = lock_registry(r.mu);
        g_ending = true; // under the lock: a waiter cannot miss the wake-up
    }
    r.changed.notify_all();
    auto deadline = std::chrono::steady_clock::now() + kExitJoin;
    bool first = true;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!first) {
            // Busy runtime threads stop at their next bytecode (asked again
            // if the first request landed where it is ignored, such as a
            // weakref callback); waiters have been woken.
            auto lock = lock_registry(r.mu);
            if (r.inside.empty()) return;
            for (auto &[ident, counts] : r.inside)
                if (counts.busy > 0 && counts.waiting == 0 && !counts.woken)
                    PyThreadState_SetAsyncExc(ident, PyExc_SystemExit);
        }
        first = false; // woken waiters get one round to leave by themselves
        NoGil nogil;
        std::unique_lock<std::mutex> lock(r.mu);
        if (r.changed.wait_for(lock, kExitPoll, [&] { return r.inside.empty(); })) return;
    }
    // Still inside (busy in C code): the interpreter finalizes around them
    // and they end parked, keeping what their frames hold, as a daemon
    // thread of python3 does: not a leak to report.
    nb::set_leak_warnings(false);
}

void on_exit() {
    stop_runtime_threads();
    for (auto it = g_exit_steps.rbegin(); it != g_exit_steps.rend(); ++it) (*it)();
}

void wait_wakeable(double seconds) {
    Registry &r = *g_registry;
    unsigned long ident = PyThread_get_thread_ident();
    bool woken;
    {
        NoGil nogil;
        std::unique_lock<std::mutex> lock(r.mu);
        r.inside[ident].waiting += 1;
        woken = r.changed.wait_for(lock, std::chrono::duration<double>(seconds), [] { return g_ending.load(); });
        auto &counts = r.inside[ident];
        counts.waiting -= 1;
        counts.woken = counts.woken || woken;
    }
    if (woken) raise_exit();
}

} // namespace

nb::handle original_time_sleep() {
    if (!g_time_sleep) {
        nb::object time = nb::module_::import_("time");
        g_time_sleep = nb::object(time.attr("sleep")).release().ptr();
    }
    return g_time_sleep;
}

RuntimeScope::RuntimeScope(bool busy) : ident_(PyThread_get_thread_ident()), busy_(busy) {
    ensure_exit_hook();
    if (ident_ == g_main_ident) busy_ = false; // the main thread is never stopped
    busy = busy_;
    if (g_ending && !is_main_thread()) raise_exit();
    auto lock = lock_registry(g_registry->mu);
    auto &counts = g_registry->inside[ident_];
    counts.scopes += 1;
    counts.busy += busy ? 1 : 0;
}

RuntimeScope::~RuntimeScope() {
    Registry &r = *g_registry;
    {
        auto lock = lock_registry(r.mu);
        auto it = r.inside.find(ident_);
        if (it != r.inside.end()) {
            it->second.scopes -= 1;
            it->second.busy -= busy_ ? 1 : 0;
            if (it->second.scopes <= 0) r.inside.erase(it);
        }
    }
    if (g_ending) r.changed.notify_all();
}

bool process_ending() { return g_ending; }

nb::object call_or_park(nb::handle fn, nb::handle args) {
    PyObject *result = nullptr;
    try {
        result = PyObject_Call(fn.ptr(), args.ptr(), nullptr); // new reference
    } catch (abi::__forced_unwind &) {
        park_thread();
    }
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

void ensure_exit_hook() {
    if (g_hook_registered) return;
    g_hook_registered = true;
    original_time_sleep();
    // threading.main_thread().ident, without importing threading here.
    g_main_ident = qn_compat_main_thread_ident();
    pthread_atfork(nullptr, nullptr, &reset_in_child);
    nb::object hook = nb::cpp_function([] { on_exit(); }, nb::name("_stop_runtime_threads"));
    nb::module_::import_("atexit").attr("register")(hook);
}

void after_runtime_threads(void (*step)()) {
    ensure_exit_hook();
    if (std::find(g_exit_steps.begin(), g_exit_steps.end(), step) == g_exit_steps.end()) g_exit_steps.push_back(step);
}

void stoppable_sleep_with(nb::handle sleep_fn, nb::handle seconds) {
    ensure_exit_hook();
    if (is_main_thread() || sleep_fn.ptr() != original_time_sleep().ptr()) {
        sleep_fn(seconds);
        return;
    }
    if (g_ending) raise_exit();
    double s = PyFloat_AsDouble(seconds.ptr());
    if (s == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (s < 0) raise<ValueError>("sleep length must be non-negative");
    RuntimeScope inside;
    wait_wakeable(s);
}

void stoppable_sleep(nb::handle seconds) {
    PyObject *time = PyImport_GetModule(name<"time">().ptr()); // new reference
    nb::object time_mod = time ? nb::steal(time) : nb::object(nb::module_::import_("time"));
    stoppable_sleep_with(time_mod.attr(name<"sleep">()), seconds);
}

void stoppable_sleep(double seconds) { stoppable_sleep(nb::float_(seconds)); }

bool on_main_thread() {
    ensure_exit_hook();
    return is_main_thread();
}

#ifndef _WIN32
AsyncSignalsBlocked::AsyncSignalsBlocked() {
    sigset_t blocked;
    sigfillset(&blocked);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&blocked, sig);
    set_ = pthread_sigmask(SIG_BLOCK, &blocked, &previous_) == 0;
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() {
    if (set_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}
#else
AsyncSignalsBlocked::AsyncSignalsBlocked() = default;
AsyncSignalsBlocked::~AsyncSignalsBlocked() = default;
#endif

} // namespace qn
