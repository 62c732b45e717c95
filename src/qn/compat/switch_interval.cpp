#include "qn/compat/switch_interval.hpp"

#include <Python.h>
#include <pthread.h>

namespace qn::compat {

namespace {

// Short enough that a crossing costs little next to the work it hands over,
// long enough that two busy threads still run whole slices.
constexpr unsigned long kUrgentMicroseconds = 200;

int g_holds = 0;              // under the GIL
unsigned long g_saved = 0;    // the program's interval, while held
unsigned long g_ours = 0;     // what the first hold set (0: it set nothing)

void restore() {
    if (g_ours && _PyEval_GetSwitchInterval() == g_ours) _PyEval_SetSwitchInterval(g_saved);
    g_ours = 0;
}

// A forked child has none of the threads whose work took the holds.
void after_fork_in_child() {
    if (g_holds == 0) return;
    g_holds = 0;
    restore();
}

} // namespace

void hold_urgent_switching() {
    static bool fork_handler = pthread_atfork(nullptr, nullptr, &after_fork_in_child) == 0;
    (void)fork_handler;
    if (g_holds++ > 0) return;
    g_saved = _PyEval_GetSwitchInterval();
    if (g_saved <= kUrgentMicroseconds) return;
    _PyEval_SetSwitchInterval(kUrgentMicroseconds);
    g_ours = kUrgentMicroseconds;
}

void release_urgent_switching() {
    if (g_holds == 0 || --g_holds > 0) return;
    restore();
}

} // namespace qn::compat
