/* The ident of the interpreter's main thread (CPython 3.11), the one that
 * threading.main_thread() stands for; updated by the interpreter in a forked
 * child. Read here so the runtime need not import threading to learn it:
 * 3.11 has no public call for it. In C (the internal headers are C only).
 * With the GIL held. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

unsigned long qn_compat_main_thread_ident(void);

/* Whether the main interpreter lists another thread state than one: in a
 * forked child, read before the interpreter drops the states of the threads
 * the fork left behind. */
int qn_compat_other_thread_states(void);

#ifdef __cplusplus
}
#endif
