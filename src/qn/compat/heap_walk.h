/* The collector's own lists, walked directly (CPython 3.11): every object
 * the cyclic collector tracks, in list order, with no Python object made
 * on the way. A heap scan that only reads (a dict's values, a function's
 * globals) costs one pass over the lists, where gc.get_referrers() calls
 * every object's traverse and gc.get_objects() builds a list first.
 *
 * The rules of a walk: the GIL is held throughout, and between the start
 * and the last batch nothing may run Python code or allocate a Python
 * object (an allocation can start a collection, which relinks the lists
 * and frees objects). Everything handed out is borrowed.
 *
 * Beside it, the readers such a walk needs of objects whose layout is the
 * interpreter's own: an instance's inline attribute values and managed
 * dict, and the locals dicts of frames. C, since the interpreter's
 * internal headers are C only. */
#pragma once

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int list;   /* the generations 0..2, then the frozen objects; past them: done */
    void *head; /* that list's head */
    void *next; /* the next node to hand out */
} qn_compat_heap_cursor;

void qn_compat_heap_start(qn_compat_heap_cursor *cursor);
/* Up to `capacity` more objects into `out`; 0 once the walk is over. */
size_t qn_compat_heap_fill(qn_compat_heap_cursor *cursor, PyObject **out, size_t capacity);

/* Whether instances of `type` keep their attributes the 3.11 way: inline
 * values, or a dict the instance holds beside them (Py_TPFLAGS_MANAGED_DICT). */
int qn_compat_has_managed_dict(PyTypeObject *type);
/* The inline attribute values of such an instance (entries may be NULL for
 * unset names) and their count, or NULL when it has none (its dict exists,
 * or it has no attributes yet). */
PyObject **qn_compat_inline_values(PyObject *obj, Py_ssize_t *count);
/* The dict such an instance holds once it has one, or NULL. */
PyObject *qn_compat_managed_dict(PyObject *obj);

/* The locals dict of a frame object when it has one of its own (a function
 * frame whose locals were read; NULL for a module body, whose locals are
 * its globals). */
PyObject *qn_compat_frame_object_locals(PyObject *frame);
/* The same for every frame running on any thread of this interpreter:
 * writes up to `capacity` of them into `out` and answers how many there
 * are in all. */
size_t qn_compat_running_frame_locals(PyObject **out, size_t capacity);

#ifdef __cplusplus
}
#endif
