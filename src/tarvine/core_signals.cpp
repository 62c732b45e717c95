// The Core's signal handlers. The Python-level handler runs the runtime's
// steps (log, forget suspended frames) and passes the signal on; a signal
// whose default action ends the process still ends it, with the status
// python3 gives (killed by that signal). A program busy in C code never
// reaches the Python-level handler, so a watchdog thread ends it after a
// short grace.
#include "tarvine/core.hpp"

#include "module_names.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/utils/platform_info.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/process.hpp"

#include <csignal>
#include <vector>

#ifndef _WIN32
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>
#include <thread>
#include <unistd.h>
#endif

namespace quillon::tarvine::core {

namespace log_manager = quillon::tarvine::log_manager;

namespace {

#ifndef _WIN32

// How long the runtime's own steps may take before the default action.
constexpr long kGraceMillis = 1000;

struct sigaction g_interpreter_action[NSIG]; // the interpreter's handler, chained
std::atomic<int> g_pending{0};
sem_t g_wake;
bool g_watchdog_started = false;

void on_signal(int sig) { // async-signal-safe only
    auto handler = g_interpreter_action[sig].sa_handler;
    if (handler != SIG_DFL && handler != SIG_IGN) handler(sig);
    int expected = 0;
    if (g_pending.compare_exchange_strong(expected, sig)) sem_post(&g_wake);
}

void watchdog() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (sem_wait(&g_wake) != 0) {
    }
    int sig = g_pending.load();
    timespec left{kGraceMillis / 1000, (kGraceMillis % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    // Still here: the handler could not run in time.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    kill(getpid(), sig);
}

bool start_watchdog() {
    if (g_watchdog_started) return true;
    if (sem_init(&g_wake, 0, 0) != 0) return false;
    std::thread(watchdog).detach();
    g_watchdog_started = true;
    return true;
}

// A forked child has only the thread that forked: its own watchdog starts
// with it (the handlers, inherited, still call on_signal).
void restart_watchdog_in_child() {
    g_watchdog_started = false;
    g_pending = 0;
    start_watchdog();
}

// Puts `on_signal` in front of the interpreter's handler for `sig`.
void arm_watchdog(int sig) {
    if (!g_watchdog_started) {
        if (!start_watchdog()) return;
        static bool fork_hook = false;
        if (!fork_hook) {
            fork_hook = true;
            qn::import("os").attr("register_at_fork")(
                nb::arg("after_in_child") = nb::cpp_function([] { restart_watchdog_in_child(); },
                                                            nb::name("restart_signal_watchdog")));
        }
    }
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0) return;
    if (current.sa_handler == on_signal) return;
    g_interpreter_action[sig] = current;
    struct sigaction ours = current;
    ours.sa_handler = on_signal;
    sigaction(sig, &ours, nullptr);
}

#endif

void flush_stdio() {
    try {
        qn::flush_std_streams();
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
    }
}

} // namespace

void Core::install_signal_handlers(nb::handle self) {
    nb::module_ signal = qn::import("signal");
    std::vector<const char *> names = {"SIGINT", "SIGTERM", "SIGABRT"};
    if (!quillon::utils::platform_info::is_windows()) names = {"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGABRT"};
    nb::dict previous;
    nb::list handled;
    for (const char *name : names) {
        nb::object num = nb::getattr(signal, name, nb::none());
        if (num.is_none()) continue; // not on this platform
        handled.append(num);
        previous[num] = signal.attr("getsignal")(num);
    }
    nb::object dfl = signal.attr("SIG_DFL"), ign = signal.attr("SIG_IGN");
    // Bound to the Core as a Python method, so that the collector sees the
    // Core behind the handler (a function's captures are invisible to it).
    // Made now: the handler runs between any two bytecodes of the program,
    // even in a frame without builtins, where no import works. The runtime's
    // own steps there use what is at hand and never raise into the program.
    const log_manager::ModuleLogger *log = &log_manager::module_logger(modules::tarvine_core);
    nb::object on_signal_fn = nb::cpp_function(
        [previous, dfl, signal, log](nb::handle core_ref, nb::handle signum, nb::handle frame) {
            const auto &logger = *log;
            try {
                nb::object name = signal.attr("Signals")(signum).attr("name");
                logger.info(nb::str("Received signal ") + nb::str(name));
                if (Core *c = as_core(core_ref)) c->clear_suspended_frames();
                else core_ref.attr("clear_suspended_frames")();
            } catch (nb::python_error &e) {
                if (!qn::is_exception(e)) throw;
            }
            nb::object prev = previous.contains(signum) ? nb::object(previous[signum]) : nb::none();
            if (PyCallable_Check(prev.ptr())) {
                prev(signum, frame);
                return;
            }
            // The default action still happens after the runtime's steps, so
            // kill, hang-ups and service stops keep working.
            if (prev.equal(dfl)) {
                try {
                    logger.flush();
                } catch (nb::python_error &) {
                    // The process ends anyway; the signal must not be lost.
                }
                flush_stdio();
                signal.attr("signal")(signum, dfl);
                // signal.raise_signal: the signal, then its Python handler if any.
                if (std::raise(nb::cast<int>(signum)) != 0) {
                    PyErr_SetFromErrno(PyExc_OSError);
                    throw nb::python_error();
                }
                if (PyErr_CheckSignals() < 0) throw nb::python_error();
            }
        },
        nb::name("signal_handler"), nb::arg("core"), nb::arg("signum").none(), nb::arg("frame").none());
    nb::object handler = nb::steal(PyMethod_New(on_signal_fn.ptr(), self.ptr())); // new reference
    if (!handler.is_valid()) throw nb::python_error();
    for (nb::handle num : handled) {
        nb::object prev = previous[num];
        // An ignored signal stays ignored, for this process and its children.
        if (prev.equal(ign)) continue;
        signal.attr("signal")(num, handler);
#ifndef _WIN32
        int sig = nb::cast<int>(num);
        if (prev.equal(dfl) && sig != SIGINT) arm_watchdog(sig);
#endif
    }
    signal_handler = handler;
}

} // namespace quillon::tarvine::core
