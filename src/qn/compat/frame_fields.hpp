// The fields of a 3.11 frame object that a debugger sets (f_lineno, f_trace,
// f_trace_opcodes) and reads (f_lasti), and the lines of a code object.
// The setters are the frame type's own: its descriptors' C functions, found
// once in the type's tables, so a write checks what a Python assignment
// checks (a jump the interpreter refuses raises ValueError).
#pragma once

#include <nanobind/nanobind.h>
#include <frameobject.h>
#include <structmember.h>

#include <cstring>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "quillon targets CPython 3.11"
#endif

namespace qn::compat {

namespace nb = nanobind;

namespace detail {
inline const PyGetSetDef *frame_getset(const char *name) {
    for (const PyGetSetDef *d = PyFrame_Type.tp_getset; d && d->name; ++d)
        if (std::strcmp(d->name, name) == 0) return d;
    return nullptr;
}
inline const PyMemberDef *frame_member(const char *name) {
    for (const PyMemberDef *d = PyFrame_Type.tp_members; d && d->name; ++d)
        if (std::strcmp(d->name, name) == 0) return d;
    return nullptr;
}
inline void set_through(const PyGetSetDef *d, nb::handle frame, nb::handle value) {
    if (!d || !d->set) {
        PyErr_SetString(PyExc_AttributeError, "the frame type has no such field");
        throw nb::python_error();
    }
    if (d->set(frame.ptr(), value.ptr(), d->closure) < 0) throw nb::python_error();
}
} // namespace detail

// frame.f_lineno = line (a jump: only from the frame's own trace call).
inline void set_frame_lineno(nb::handle frame, long line) {
    static const PyGetSetDef *d = detail::frame_getset("f_lineno");
    detail::set_through(d, frame, nb::int_(line));
}

// frame.f_trace, and its assignment (None clears it).
inline nb::object frame_trace(nb::handle frame) {
    static const PyGetSetDef *d = detail::frame_getset("f_trace");
    if (!d || !d->get) return nb::none();
    PyObject *t = d->get(frame.ptr(), d->closure); // new reference
    if (!t) throw nb::python_error();
    return nb::steal(t);
}
inline void set_frame_trace(nb::handle frame, nb::handle trace) {
    static const PyGetSetDef *d = detail::frame_getset("f_trace");
    detail::set_through(d, frame, trace);
}

// frame.f_trace_opcodes, and its assignment.
inline bool frame_trace_opcodes(nb::handle frame) {
    static const PyMemberDef *d = detail::frame_member("f_trace_opcodes");
    if (!d) return false;
    PyObject *v = PyMember_GetOne(reinterpret_cast<const char *>(frame.ptr()), const_cast<PyMemberDef *>(d));
    if (!v) throw nb::python_error();
    int on = PyObject_IsTrue(v);
    Py_DECREF(v);
    if (on < 0) throw nb::python_error();
    return on == 1;
}
inline void set_frame_trace_opcodes(nb::handle frame, bool on) {
    static const PyMemberDef *d = detail::frame_member("f_trace_opcodes");
    if (!d) return;
    if (PyMember_SetOne(reinterpret_cast<char *>(frame.ptr()), const_cast<PyMemberDef *>(d), on ? Py_True : Py_False) < 0)
        throw nb::python_error();
}

// frame.f_lasti: the offset of the last instruction run, -1 before the first.
inline long frame_lasti(nb::handle frame) { return PyFrame_GetLasti(reinterpret_cast<PyFrameObject *>(frame.ptr())); }

// code.co_code, as the code object shows it (inline caches as zeros).
inline nb::bytes code_bytes(nb::handle code) {
    PyObject *b = PyCode_GetCode(reinterpret_cast<PyCodeObject *>(code.ptr())); // new reference
    if (!b) throw nb::python_error();
    return nb::steal<nb::bytes>(b);
}

// Whether some instruction of `code` is on `line` (a line co_lines() lists).
inline bool code_has_line(nb::handle code, long line) {
    auto *co = reinterpret_cast<PyCodeObject *>(code.ptr());
    Py_ssize_t size = Py_SIZE(co) * static_cast<Py_ssize_t>(sizeof(_Py_CODEUNIT));
    for (Py_ssize_t at = 0; at < size; at += sizeof(_Py_CODEUNIT))
        if (PyCode_Addr2Line(co, static_cast<int>(at)) == line) return true;
    return false;
}

} // namespace qn::compat
