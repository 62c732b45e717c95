#define Py_BUILD_CORE 1
#include <Python.h>
#include "internal/pycore_frame.h"
#include "opcode.h"

#include "qn/compat/frame_state.h"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "quillon targets CPython 3.11"
#endif

int qn_compat_frame_has_ended(PyObject *frame) {
    PyFrameObject *f = (PyFrameObject *)frame;
    return f->f_frame == NULL || f->f_frame->owner == FRAME_OWNED_BY_FRAME_OBJECT;
}

int qn_compat_frame_is_suspending(PyObject *frame) {
    PyFrameObject *f = (PyFrameObject *)frame;
    if (f->f_frame == NULL || f->f_frame->owner != FRAME_OWNED_BY_GENERATOR) return 0;
    return _Py_OPCODE(*f->f_frame->prev_instr) == YIELD_VALUE;
}

int qn_compat_frame_shown_line(PyObject *frame) { return ((PyFrameObject *)frame)->f_lineno; }

void qn_compat_set_frame_shown_line(PyObject *frame, int line) { ((PyFrameObject *)frame)->f_lineno = line; }

PyObject *qn_compat_frame_function(PyObject *frame) {
    PyFrameObject *f = (PyFrameObject *)frame;
    if (f->f_frame == NULL) return NULL;
    return (PyObject *)f->f_frame->f_func;
}

int qn_compat_in_opcode_event(void) {
    PyThreadState *ts = PyThreadState_Get();
    return ts->tracing > 0 && ts->tracing_what == PyTrace_OPCODE;
}

int qn_compat_jump_at_opcode_event(PyObject *frame, PyObject *line) {
    PyThreadState *ts = PyThreadState_Get();
    if (ts->tracing <= 0 || ts->tracing_what != PyTrace_OPCODE) {
        PyErr_SetString(PyExc_ValueError, "can only jump from an 'opcode' trace event here");
        return -1;
    }
    /* The interpreter refuses a jump at any event but 'line' by this one
     * field; at an 'opcode' event the frame's value stack is recorded and
     * the next instruction reloaded just as at a 'line' event. */
    ts->tracing_what = PyTrace_LINE;
    int rc = PyObject_SetAttrString(frame, "f_lineno", line);
    ts->tracing_what = PyTrace_OPCODE;
    return rc;
}
