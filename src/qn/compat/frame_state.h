/* Whether a frame object's frame has ended (CPython 3.11): the interpreter
 * copies a frame into its frame object when the frame returns or raises out
 * while the object is still referenced, and only then does the object own
 * its data. A running frame, or a suspended generator's, is owned by its
 * thread or its generator. In C (the internal headers are C only). With the
 * GIL held. */
#pragma once

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

int qn_compat_frame_has_ended(PyObject *frame);

/* Whether a generator's or a coroutine's frame is giving a value out (a
 * yield, or an await that suspends it) rather than ending: what its 'return'
 * trace event means on 3.11, where both send one. */
int qn_compat_frame_is_suspending(PyObject *frame);

/* The line a frame object reports as its `f_lineno` while a trace call on
 * it runs: the interpreter sets it when the call starts and clears it when
 * the call ends, and nothing in between reads the frame's position from it
 * (a line jump reads the instruction pointer). Returns the line it reported
 * before; 0 means "read from the instruction". */
int qn_compat_frame_shown_line(PyObject *frame);
void qn_compat_set_frame_shown_line(PyObject *frame, int line);

/* The function object a frame runs (borrowed), or NULL (a module body, code
 * run by exec). */
PyObject *qn_compat_frame_function(PyObject *frame);

/* Whether the calling thread runs inside an 'opcode' trace event. */
int qn_compat_in_opcode_event(void);

/* From inside an 'opcode' trace event of `frame` on its own thread, moves the
 * frame's next line to `line` as a 'line' event's trace call may: 0, or -1
 * with an error set (ValueError where the interpreter refuses the jump). */
int qn_compat_jump_at_opcode_event(PyObject *frame, PyObject *line);

#ifdef __cplusplus
}
#endif
