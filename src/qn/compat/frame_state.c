#define Py_BUILD_CORE 1
#include <Python.h>
#include "internal/pycore_frame.h"

#include "qn/compat/frame_state.h"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "quillon targets CPython 3.11"
#endif

int qn_compat_frame_has_ended(PyObject *frame) {
    PyFrameObject *f = (PyFrameObject *)frame;
    return f->f_frame == NULL || f->f_frame->owner == FRAME_OWNED_BY_FRAME_OBJECT;
}

int qn_compat_frame_shown_line(PyObject *frame) { return ((PyFrameObject *)frame)->f_lineno; }

void qn_compat_set_frame_shown_line(PyObject *frame, int line) { ((PyFrameObject *)frame)->f_lineno = line; }

PyObject *qn_compat_frame_function(PyObject *frame) {
    PyFrameObject *f = (PyFrameObject *)frame;
    if (f->f_frame == NULL) return NULL;
    return (PyObject *)f->f_frame->f_func;
}
