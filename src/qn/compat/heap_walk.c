/* Looks through the interpreter's memory for objects and for who holds them: the collector's
   lists, the values in a dict or an instance, and the locals mappings of frames. Objects are
   compared by address and handed out borrowed, without running Python code, so results last only
   while their holders do. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include "internal/pycore_dict.h"
#include "internal/pycore_frame.h"
#include "internal/pycore_interp.h"
#include "internal/pycore_object.h"
#include "internal/pycore_pystate.h"

#include "qn/compat/heap_walk.h"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "quillon targets CPython 3.11"
#endif

/* Youngest generation first, permanent one last: with three generations, indexes 0 to 2 and then
   3. Each head is a list's sentinel, not an object. */
void qn_compat_heap_lists(void *heads[QN_COMPAT_HEAP_LISTS]) {
    struct _gc_runtime_state *gc = &_PyInterpreterState_GET()->gc;
    for (int i = 0; i < NUM_GENERATIONS; ++i) heads[i] = &gc->generations[i].head;
    heads[NUM_GENERATIONS] = &gc->permanent_generation.head;
}

_Static_assert(NUM_GENERATIONS + 1 == QN_COMPAT_HEAP_LISTS, "the collector's lists");
_Static_assert(sizeof(PyGC_Head) == 2 * sizeof(uintptr_t) && offsetof(PyGC_Head, _gc_next) == 0,
               "the header qn/compat/heap_walk.hpp reads");

/* Unused and deleted entries hold a NULL value, so `value` must not be NULL. */
int qn_compat_dict_holds(PyObject *dict, PyObject *value) {
    PyDictObject *mp = (PyDictObject *)dict;
    PyDictKeysObject *keys = mp->ma_keys;
    Py_ssize_t n = keys->dk_nentries;
    /* Tested first because a split dict's shared keys are Unicode too, but its values lie in
       ma_values and not in the entries. */
    if (mp->ma_values) {
        for (Py_ssize_t i = 0; i < n; ++i)
            if (mp->ma_values->values[i] == value) return 1;
    } else if (DK_IS_UNICODE(keys)) {
        PyDictUnicodeEntry *entries = DK_UNICODE_ENTRIES(keys);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (entries[i].me_value == value) return 1;
    } else {
        PyDictKeyEntry *entries = DK_ENTRIES(keys);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (entries[i].me_value == value) return 1;
    }
    return 0;
}

/* The type must be a heap type with a managed dict, as both pointers are read from slots in front
   of the object. On 0 with `*dict` set, the attributes live in that dict and are still unsearched. */
int qn_compat_instance_holds(PyObject *obj, PyObject *value, PyObject **dict) {
    PyTypeObject *type = Py_TYPE(obj);
    PyDictValues *values = *_PyObject_ValuesPointer(obj);
    PyDictKeysObject *keys = ((PyHeapTypeObject *)type)->ht_cached_keys;
    *dict = NULL;
    if (values && keys) {
        for (Py_ssize_t i = 0, n = keys->dk_nentries; i < n; ++i)
            if (values->values[i] == value) return 1;
        return 0;
    }
    *dict = *_PyObject_ManagedDictPointer(obj);
    return 0;
}

/* A module's frame has its globals as locals, which gives NULL here; a class body's own mapping is
   returned. */
static PyObject *own_locals(_PyInterpreterFrame *frame) {
    PyObject *locals = frame->f_locals;
    return locals && locals != frame->f_globals ? locals : NULL;
}

PyObject *qn_compat_frame_object_locals(PyObject *frame) {
    _PyInterpreterFrame *data = ((PyFrameObject *)frame)->f_frame;
    return data ? own_locals(data) : NULL;
}

/* Counts on past `capacity`: with room for 4 and 6 found, it writes 4 and returns 6, so a caller
   can tell that the array was too small. A mapping shared by two frames appears twice. */
size_t qn_compat_running_frame_locals(PyObject **out, size_t capacity) {
    size_t n = 0;
    PyInterpreterState *interp = _PyInterpreterState_GET();
    for (PyThreadState *ts = PyInterpreterState_ThreadHead(interp); ts; ts = PyThreadState_Next(ts)) {
        if (!ts->cframe) continue;
        for (_PyInterpreterFrame *f = ts->cframe->current_frame; f; f = f->previous) {
            PyObject *locals = own_locals(f);
            if (!locals) continue;
            if (n < capacity) out[n] = locals;
            ++n;
        }
    }
    return n;
}
