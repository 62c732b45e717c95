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

static PyGC_Head *list_head(int list) {
    struct _gc_runtime_state *gc = &_PyInterpreterState_GET()->gc;
    return list < NUM_GENERATIONS ? &gc->generations[list].head : &gc->permanent_generation.head;
}

void qn_compat_heap_start(qn_compat_heap_cursor *cursor) {
    PyGC_Head *head = list_head(0);
    cursor->list = 0;
    cursor->head = head;
    cursor->next = _PyGCHead_NEXT(head);
}

size_t qn_compat_heap_fill(qn_compat_heap_cursor *cursor, PyObject **out, size_t capacity) {
    size_t n = 0;
    while (n < capacity && cursor->list <= NUM_GENERATIONS) {
        PyGC_Head *node = (PyGC_Head *)cursor->next;
        if (node == (PyGC_Head *)cursor->head) {
            if (++cursor->list > NUM_GENERATIONS) break;
            PyGC_Head *head = list_head(cursor->list);
            cursor->head = head;
            cursor->next = _PyGCHead_NEXT(head);
            continue;
        }
        out[n++] = (PyObject *)(node + 1);
        cursor->next = _PyGCHead_NEXT(node);
    }
    return n;
}

int qn_compat_has_managed_dict(PyTypeObject *type) { return (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0; }

PyObject **qn_compat_inline_values(PyObject *obj, Py_ssize_t *count) {
    PyTypeObject *type = Py_TYPE(obj);
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return NULL;
    PyDictValues *values = *_PyObject_ValuesPointer(obj);
    PyDictKeysObject *keys = ((PyHeapTypeObject *)type)->ht_cached_keys;
    if (!values || !keys) return NULL;
    *count = keys->dk_nentries;
    return values->values;
}

PyObject *qn_compat_managed_dict(PyObject *obj) {
    if (!(Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return NULL;
    return *_PyObject_ManagedDictPointer(obj);
}

static PyObject *own_locals(_PyInterpreterFrame *frame) {
    PyObject *locals = frame->f_locals;
    return locals && locals != frame->f_globals ? locals : NULL;
}

PyObject *qn_compat_frame_object_locals(PyObject *frame) {
    _PyInterpreterFrame *data = ((PyFrameObject *)frame)->f_frame;
    return data ? own_locals(data) : NULL;
}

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
