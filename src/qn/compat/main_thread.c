/* Answers two thread questions from the interpreter's own records; the internal header refuses to
   compile unless Py_BUILD_CORE is defined before it. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include "internal/pycore_runtime.h"

#include "qn/compat/main_thread.h"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "quillon targets CPython 3.11"
#endif

unsigned long qn_compat_main_thread_ident(void) { return _PyRuntime.main_thread; }

int qn_compat_other_thread_states(void) {
    PyThreadState *head = PyInterpreterState_ThreadHead(PyInterpreterState_Main());
    /* An empty list or a single state gives 0; a second state makes the head's successor non-null,
       giving 1. */
    return head && PyThreadState_Next(head);
}
