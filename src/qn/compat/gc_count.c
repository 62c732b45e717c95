/* Works on the current interpreter's collector state: reads or overwrites the young count, and
   untracks constant tuples by recursing through a code object's constants. The macro has to
   precede the includes, since the internal headers refuse to compile without it. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include "internal/pycore_interp.h"
#include "internal/pycore_pystate.h"

#include "qn/compat/gc_count.h"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "quillon targets CPython 3.11"
#endif

int qn_compat_gc_young_count(void) { return _PyInterpreterState_GET()->gc.generations[0].count; }

void qn_compat_set_gc_young_count(int count) { _PyInterpreterState_GET()->gc.generations[0].count = count; }

static void untrack_constants(PyObject *tuple, int depth) {
    /* Bounds the C recursion: depths 0 to 200 are walked, and tuples nested deeper merely stay
       tracked. */
    if (depth > 200) return;
    Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyTuple_GET_ITEM(tuple, i);
        if (PyCode_Check(item)) untrack_constants(((PyCodeObject *)item)->co_consts, depth + 1);
        else if (PyTuple_CheckExact(item)) untrack_constants(item, depth + 1);
    }
    /* The items first: a tuple of untracked tuples is untracked in turn. */
    if (PyTuple_CheckExact(tuple) && PyObject_GC_IsTracked(tuple)) _PyTuple_MaybeUntrack(tuple);
}

/* NULL or an object that is not code is ignored. */
void qn_compat_untrack_constant_tuples(PyObject *code) {
    if (code && PyCode_Check(code)) untrack_constants(((PyCodeObject *)code)->co_consts, 0);
}
