// Every CPython-version detail the runtime depends on, in one place.
// Target: CPython 3.11, where PyFrameObject is opaque and created lazily, so
// frames are only reached through the accessor functions.
#pragma once

#include <nanobind/nanobind.h>
#include <frameobject.h>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "quillon targets CPython 3.11"
#endif

namespace qn::compat {

namespace nb = nanobind;

// The innermost Python frame of this thread. C++ functions push no frame, so
// this is the frame of whoever called into the runtime.
inline nb::object current_frame() {
    PyFrameObject *f = PyEval_GetFrame();
    return f ? nb::borrow(reinterpret_cast<PyObject *>(f)) : nb::none();
}

inline PyFrameObject *as_frame(nb::handle h) { return reinterpret_cast<PyFrameObject *>(h.ptr()); }

inline nb::object frame_back(nb::handle frame) {
    PyFrameObject *b = PyFrame_GetBack(as_frame(frame));
    return b ? nb::steal(reinterpret_cast<PyObject *>(b)) : nb::none();
}

inline nb::object frame_code(nb::handle frame) {
    return nb::steal(reinterpret_cast<PyObject *>(PyFrame_GetCode(as_frame(frame))));
}

inline nb::object frame_globals(nb::handle frame) {
    return nb::steal(PyFrame_GetGlobals(as_frame(frame)));
}

inline nb::object frame_locals(nb::handle frame) {
    return nb::steal(PyFrame_GetLocals(as_frame(frame)));
}

inline int frame_lineno(nb::handle frame) { return PyFrame_GetLineNumber(as_frame(frame)); }

inline PyCodeObject *as_code(nb::handle h) { return reinterpret_cast<PyCodeObject *>(h.ptr()); }

// co_filename of a code object, borrowed (the code object keeps it alive).
inline PyObject *code_filename(nb::handle code) { return as_code(code)->co_filename; }

// A dict's version tag: changes whenever the dict is modified, so an
// unchanged tag means unchanged contents (ma_version_tag; 3.11 only, gone
// from later versions' API).
inline uint64_t dict_version(PyObject *dict) {
    _Py_COMP_DIAG_PUSH
    _Py_COMP_DIAG_IGNORE_DEPR_DECLS
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
    _Py_COMP_DIAG_POP
}

// Generic attribute lookup that answers NULL without raising when the
// attribute is missing (an AttributeError costs far more than the lookup).
inline PyObject *generic_getattr_or_null(PyObject *obj, PyObject *name) {
    return _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
}

// A class attribute found along the MRO, borrowed, or NULL (no error set);
// what attribute lookup on an instance finds first when the instance has
// no entry of its own.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) { return _PyType_Lookup(type, name); }

// Whether `obj`'s own attribute dictionary (if it has one) holds `name`.
inline bool instance_has(PyObject *obj, PyObject *name) {
    PyObject **dictptr = _PyObject_GetDictPtr(obj);
    if (!dictptr || !*dictptr) return false;
    PyObject *v = PyDict_GetItemWithError(*dictptr, name); // borrowed
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v != nullptr;
}

} // namespace qn::compat
