/* The young generation's allocation count of the cyclic collector
 * (CPython 3.11). It is what starts a collection: each new tracked object
 * adds one, each one freed takes one away, and past the threshold the next
 * allocation collects. No public API reads it alone or sets it, so this
 * reaches the interpreter's own state, in C (the interpreter's internal
 * headers are C only). With the GIL held. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int qn_compat_gc_young_count(void);
void qn_compat_set_gc_young_count(int count);

#ifdef __cplusplus
}
#endif
