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
