#include "qn/compat/switch_interval.hpp"

#include <Python.h>
#include <pthread.h>

#include <atomic>

namespace qn::compat {

namespace {

// Short enough that a crossing costs little next to the work it hands over,
// long enough that two busy threads still run whole slices.
constexpr unsigned long kUrgentMicroseconds = 200;

// The holds are counted under a lock of a few instructions, never held
// while waiting for anything else, so that a thread without the GIL (one
// just woken by the system, before it asks for the GIL) can take one. The
// interval itself is a plain value of the interpreter that its threads read
// when they start to wait for the GIL.
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
int g_holds = 0;              // under g_lock
unsigned long g_saved = 0;    // the program's interval, while held
unsigned long g_ours = 0;     // what the first hold set (0: it set nothing)

struct Locked {
    Locked() {
        while (g_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Locked() { g_lock.clear(std::memory_order_release); }
};

void restore() {
    if (g_ours && _PyEval_GetSwitchInterval() == g_ours) _PyEval_SetSwitchInterval(g_saved);
    g_ours = 0;
}

// A forked child has none of the threads whose work took the holds (nor the
// one that may have been inside the lock).
void after_fork_in_child() {
    g_lock.clear(std::memory_order_release);
    if (g_holds == 0) return;
    g_holds = 0;
    restore();
}

} // namespace

void hold_urgent_switching() {
    static bool fork_handler = pthread_atfork(nullptr, nullptr, &after_fork_in_child) == 0;
    (void)fork_handler;
    Locked locked;
    if (g_holds++ > 0) return;
    g_saved = _PyEval_GetSwitchInterval();
    if (g_saved <= kUrgentMicroseconds) return;
    _PyEval_SetSwitchInterval(kUrgentMicroseconds);
    g_ours = kUrgentMicroseconds;
}

void release_urgent_switching() {
    Locked locked;
    if (g_holds == 0 || --g_holds > 0) return;
    restore();
}

} // namespace qn::compat
