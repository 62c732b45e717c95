// The runtime's threads and the end of the process.
//
// When the interpreter finalizes, a thread that still runs is ended the
// moment it next takes the GIL, by unwinding its stack; a thread with our
// C++ frames on it (nanobind's dispatcher swallows that unwind) crashes the
// process instead. So every thread that runs inside runtime code enters a
// `RuntimeScope`, waits through `stoppable_sleep`, and an exit hook (run by
// atexit, after the program's non-daemon threads are joined and before the
// interpreter ends the rest) wakes the waiters, asks busy runtime threads to
// stop (SystemExit, which threading ends silently) and briefly waits until
// none of them is inside runtime code.
#pragma once

#include <nanobind/nanobind.h>

#ifndef _WIN32
#include <signal.h>
#endif

namespace qn {

namespace nb = nanobind;

// Marks the calling thread as running inside runtime code for the life of
// the scope. `busy` threads (the body of a runtime thread) are asked to stop
// at exit; the others only wait in stoppable_sleep.
class RuntimeScope {
public:
    explicit RuntimeScope(bool busy = false);
    ~RuntimeScope();
    RuntimeScope(const RuntimeScope &) = delete;
    RuntimeScope &operator=(const RuntimeScope &) = delete;

private:
    unsigned long ident_;
    bool busy_;
};

// Sleeps `seconds` the way time.sleep does, but wakes when the process ends
// (and then raises SystemExit in this thread). The main thread, and any
// thread while time.sleep is replaced (tests), call time.sleep as it is now.
void stoppable_sleep(double seconds);
void stoppable_sleep(nb::handle seconds);

// Calls `sleep_fn(seconds)`, waking at exit as stoppable_sleep does when
// `sleep_fn` is the interpreter's own time.sleep.
void stoppable_sleep_with(nb::handle sleep_fn, nb::handle seconds);

// The interpreter's own time.sleep, as it was when first asked for (a
// program may replace the module's attribute with a double of its own).
nb::handle original_time_sleep();

// `fn(*args)` for the body of a runtime thread. A thread still running
// Python code once the interpreter has finalized is ended by unwinding its
// stack, which nanobind's dispatcher and our destructors cannot pass (the
// process aborts); that unwind stops here, before any of our frames, and
// the thread stays parked until the process ends. Throws nb::python_error
// as a call through nanobind does.
nb::object call_or_park(nb::handle fn, nb::handle args);

// True once the exit hook has run: runtime threads must not start work.
bool process_ending();

// Whether the calling thread is the interpreter's main thread.
bool on_main_thread();

// Blocks the process's asynchronous signals in the calling thread for the
// life of the scope, so that a thread started inside it inherits the mask.
// A signal sent to the process goes to a thread that does not block it; a
// runtime thread taking one (while blocked in a read, say) leaves the
// program's main thread asleep, where python3 would have woken it. Fault
// signals, which the kernel sends to the faulting thread, stay open.
class AsyncSignalsBlocked {
public:
    AsyncSignalsBlocked();
    ~AsyncSignalsBlocked();
    AsyncSignalsBlocked(const AsyncSignalsBlocked &) = delete;
    AsyncSignalsBlocked &operator=(const AsyncSignalsBlocked &) = delete;

private:
#ifndef _WIN32
    sigset_t previous_;
    bool set_ = false;
#endif
};

// Registers the exit hook (once; later calls do nothing).
void ensure_exit_hook();

// Runs `step` in the exit hook once the runtime's threads have stopped, in
// the reverse order of registration (as atexit does); for what the runtime
// lets go of when the program has ended. Registering the same step again
// does nothing.
void after_runtime_threads(void (*step)());

} // namespace qn
