// Running C++ code inside a Python context manager, as a `with` block would.
#pragma once

#include <nanobind/nanobind.h>
#include <utility>

namespace qn {

namespace nb = nanobind;

namespace context_detail {

// The escaping exception as a normalised instance with its traceback (an
// exception set from C, such as sys.exit's SystemExit, may hold a bare
// value). Leaves `e` empty.
inline nb::object take_normalized(nb::python_error &e) {
    e.restore();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
}

[[noreturn]] inline void raise_again(nb::handle exc) {
    PyObject *tb = PyException_GetTraceback(exc.ptr());
    Py_INCREF(Py_TYPE(exc.ptr()));
    PyErr_Restore(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.inc_ref().ptr(), tb);
    throw nb::python_error();
}

} // namespace context_detail

// Enters `ctx`, runs `body`, and leaves `ctx` with the escaping exception (if
// any). While __exit__ runs, the exception is the one being handled
// (sys.exc_info()), as inside a `with`. A true answer from __exit__ swallows
// it; returns true when the block ended normally.
template <typename F>
bool with_context(nb::handle ctx, F &&body) {
    nb::handle type_of_ctx(reinterpret_cast<PyObject *>(Py_TYPE(ctx.ptr())));
    nb::object exit = nb::getattr(type_of_ctx, "__exit__");
    nb::getattr(type_of_ctx, "__enter__")(ctx);
    nb::object escaped;
    try {
        std::forward<F>(body)();
    } catch (nb::python_error &e) {
        escaped = context_detail::take_normalized(e);
    }
    if (!escaped.is_valid()) {
        exit(ctx, nb::none(), nb::none(), nb::none());
        return true;
    }
    nb::object answer;
    {
        PyObject *previous = PyErr_GetHandledException();
        PyErr_SetHandledException(escaped.ptr());
        try {
            // A compile-time SyntaxError carries no traceback yet.
            nb::object tb = nb::steal(PyException_GetTraceback(escaped.ptr()));
            answer = exit(ctx, nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(escaped.ptr()))), escaped,
                          tb.is_valid() ? tb : nb::none());
        } catch (...) {
            PyErr_SetHandledException(previous);
            Py_XDECREF(previous);
            throw;
        }
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
    }
    int swallow = PyObject_IsTrue(answer.ptr());
    if (swallow < 0) throw nb::python_error();
    if (!swallow) context_detail::raise_again(escaped);
    return false;
}

} // namespace qn
