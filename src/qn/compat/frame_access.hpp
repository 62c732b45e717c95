// Frames, code objects and thread state on CPython 3.11, where
// PyFrameObject is opaque and created lazily: frames are reached only
// through the interpreter's accessors. The borrowed forms give up the new
// reference the accessor returns at once; the frame (or code object) they
// were read from keeps the result alive while it is alive itself.
#pragma once

#include <nanobind/nanobind.h>
#include <frameobject.h>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "quillon targets CPython 3.11"
#endif

namespace qn::compat {

namespace nb = nanobind;

inline bool is_frame(nb::handle h) { return PyFrame_Check(h.ptr()); }
inline bool is_code(nb::handle h) { return PyCode_Check(h.ptr()); }

inline PyFrameObject *as_frame(nb::handle h) { return reinterpret_cast<PyFrameObject *>(h.ptr()); }
inline PyCodeObject *as_code(nb::handle h) { return reinterpret_cast<PyCodeObject *>(h.ptr()); }

// The innermost Python frame of this thread. C++ functions push no frame, so
// this is the frame of whoever called into the runtime.
inline nb::object current_frame() {
    PyFrameObject *f = PyEval_GetFrame(); // borrowed
    return f ? nb::borrow(reinterpret_cast<PyObject *>(f)) : nb::none();
}

// The identity of this thread's innermost Python frame (or null), for
// comparing two moments of one thread: read without making a frame object.
inline const void *current_frame_id() {
    PyThreadState *tstate = PyThreadState_Get(); // borrowed
    return tstate->cframe ? static_cast<const void *>(tstate->cframe->current_frame) : nullptr;
}

// The identity of the running thread's state, for per-thread tables.
inline const void *current_thread_id() { return PyThreadState_Get(); }

inline nb::object frame_back(nb::handle frame) {
    PyFrameObject *b = PyFrame_GetBack(as_frame(frame)); // new reference
    return b ? nb::steal(reinterpret_cast<PyObject *>(b)) : nb::none();
}

// The frame's code object, borrowed (the frame holds it).
inline PyCodeObject *frame_code_borrowed(PyFrameObject *f) {
    PyCodeObject *code = PyFrame_GetCode(f); // new reference
    Py_DECREF(code);
    return code; // borrowed
}

inline nb::object frame_code(nb::handle frame) {
    return nb::steal(reinterpret_cast<PyObject *>(PyFrame_GetCode(as_frame(frame))));
}

inline nb::object frame_globals(nb::handle frame) { return nb::steal(PyFrame_GetGlobals(as_frame(frame))); }

inline nb::object frame_locals(nb::handle frame) { return nb::steal(PyFrame_GetLocals(as_frame(frame))); }

inline int frame_lineno(nb::handle frame) { return PyFrame_GetLineNumber(as_frame(frame)); }
inline int frame_lineno(PyFrameObject *f) { return PyFrame_GetLineNumber(f); }

namespace detail {
// The head of a 3.11 frame object, up to the line it shows.
struct FrameHead {
    PyObject_HEAD
    PyFrameObject *f_back;
    void *f_frame;
    PyObject *f_trace;
    int f_lineno;
};
} // namespace detail

// The same, without a call where the line is stored in the frame object:
// for the length of a trace call on it (read on every traced line).
inline int frame_lineno_inline(PyFrameObject *f) {
    int line = reinterpret_cast<const detail::FrameHead *>(f)->f_lineno;
    return line ? line : PyFrame_GetLineNumber(f);
}

// Writes the frame's locals mapping back into its fast locals (what a
// debugger does after changing f_locals).
inline void locals_to_fast(nb::handle frame) {
    PyFrame_LocalsToFast(as_frame(frame), 1);
    if (PyErr_Occurred()) throw nb::python_error();
}

// The same on a road that is already failing: any error of its own is
// dropped, so the first one stays the one raised.
inline void locals_to_fast_quietly(nb::handle frame) {
    PyFrame_LocalsToFast(as_frame(frame), 1);
    PyErr_Clear();
}

// Fields of a code object, borrowed (the code object keeps them).
inline PyObject *code_filename(nb::handle code) { return as_code(code)->co_filename; }
inline PyObject *code_filename(PyCodeObject *code) { return code->co_filename; }
inline PyObject *code_name(nb::handle code) { return as_code(code)->co_name; }
inline PyObject *code_name(PyCodeObject *code) { return code->co_name; }
inline PyObject *code_consts(nb::handle code) { return as_code(code)->co_consts; }
inline PyObject *code_consts(PyCodeObject *code) { return code->co_consts; }
inline PyObject *code_qualname(PyCodeObject *code) { return code->co_qualname; }
inline int code_firstlineno(PyCodeObject *code) { return code->co_firstlineno; }
inline int code_firstlineno(nb::handle code) { return as_code(code)->co_firstlineno; }
inline int code_flags(nb::handle code) { return as_code(code)->co_flags; }
// The global and attribute names the code reads (co_names).
inline PyObject *code_global_names(nb::handle code) { return as_code(code)->co_names; }
// Positional parameters, and keyword-only ones.
inline int code_argcount(nb::handle code) { return as_code(code)->co_argcount; }
inline int code_kwonlyargcount(nb::handle code) { return as_code(code)->co_kwonlyargcount; }
// The names of the free variables, in the order the closure holds their cells.
inline nb::object code_freevars(nb::handle code) {
    PyObject *names = PyCode_GetFreevars(as_code(code)); // new reference
    if (!names) throw nb::python_error();
    return nb::steal(names);
}
inline int code_free_count(nb::handle code) { return as_code(code)->co_nfreevars; }
// The names of the function's own locals, parameters first (its cells too).
inline nb::object code_varnames(nb::handle code) {
    PyObject *names = PyCode_GetVarnames(as_code(code)); // new reference
    if (!names) throw nb::python_error();
    return nb::steal(names);
}
inline nb::object code_cellvars(nb::handle code) {
    PyObject *names = PyCode_GetCellvars(as_code(code)); // new reference
    if (!names) throw nb::python_error();
    return nb::steal(names);
}

// The arguments of the code type's constructor, in their positional order on
// this interpreter (what CodeType.replace accepts).
inline constexpr const char *kCodeConstructorFields[] = {
    "co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals", "co_stacksize",
    "co_flags", "co_code", "co_consts", "co_names", "co_varnames", "co_filename", "co_name",
    "co_qualname", "co_firstlineno", "co_linetable", "co_exceptiontable", "co_freevars",
    "co_cellvars",
};
// The attribute that holds the line table on this interpreter.
inline constexpr const char *kLineTableField = "co_linetable";

// What sys.gettrace() answers on this thread (the C-level trace object).
inline nb::object thread_trace_object() {
    PyObject *t = PyThreadState_Get()->c_traceobj; // borrowed
    return t ? nb::borrow(t) : nb::none();
}
// The C function the thread's trace object is called through (the
// interpreter's own for sys.settrace, a debugger's native one otherwise).
inline Py_tracefunc thread_trace_function() { return PyThreadState_Get()->c_tracefunc; }
// Puts back a trace function as it was read, through the same C function.
inline void set_thread_trace(Py_tracefunc func, nb::handle obj) { PyEval_SetTrace(func, obj.ptr()); }

// The error being raised, taken off the thread and normalised (an error set
// from C may hold only its message as the value), with its traceback on it.
inline nb::object fetch_raised_exception() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nb::object();
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
}

} // namespace qn::compat
