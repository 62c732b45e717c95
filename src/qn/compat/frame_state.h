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

#ifdef __cplusplus
}
#endif
