/* The collector's own lists, walked directly (CPython 3.11): every object
 * the cyclic collector tracks, in list order, with no Python object made
 * on the way. A heap scan that only reads (a dict's values, a function's
 * globals) costs one pass over the lists, where gc.get_referrers() calls
 * every object's traverse and gc.get_objects() builds a list first.
 *
 * The rules of a walk: the GIL is held throughout, and until it ends
 * nothing may run Python code or allocate a Python object (an allocation
 * can start a collection, which relinks the lists and frees objects).
 * Everything handed out is borrowed. Outside a collection's own work the
 * lists are plain circular lists; the code that runs inside one (finalizers,
 * weakref callbacks) sees them whole too, less the garbage being handled.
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

/* The heads of the collector's lists: the generations 0..2, then the
 * frozen objects. A list is circular through its head; each node is the
 * collector's header just before its object, whose first word is the next
 * node (qn/compat/heap_walk.hpp walks them). */
#define QN_COMPAT_HEAP_LISTS 4
void qn_compat_heap_lists(void *heads[QN_COMPAT_HEAP_LISTS]);

/* Whether `dict` (a dict or subclass) has `value` itself among its values,
 * read as the collector's traverse reads them. */
int qn_compat_dict_holds(PyObject *dict, PyObject *value);
/* For an instance of a type with Py_TPFLAGS_MANAGED_DICT (3.11 attribute
 * storage): 1 when its inline attribute values hold `value`; 0 otherwise,
 * with `*dict` set to the dict it holds instead, if any (else NULL). */
int qn_compat_instance_holds(PyObject *obj, PyObject *value, PyObject **dict);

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
