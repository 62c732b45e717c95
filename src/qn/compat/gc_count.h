/* The young generation's allocation count of the cyclic collector
 * (CPython 3.11). It is what starts a collection: each new tracked object
 * adds one, each one freed takes one away, and past the threshold the next
 * allocation collects. No public API reads it alone or sets it, so this
 * reaches the interpreter's own state, in C (the interpreter's internal
 * headers are C only). With the GIL held. */
#pragma once

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

int qn_compat_gc_young_count(void);
void qn_compat_set_gc_young_count(int count);

/* Untracks the constant tuples of `code` and of the code objects among its
 * constants, at any depth, that hold nothing the collector tracks, as the
 * collector itself does to the tuples it meets (_PyTuple_MaybeUntrack).
 * Freshly compiled code leaves them all tracked; left so, every full
 * collection (the ones at exit too) walks each of them. */
void qn_compat_untrack_constant_tuples(PyObject *code);

#ifdef __cplusplus
}
#endif
