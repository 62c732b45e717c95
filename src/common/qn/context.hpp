// Running C++ code inside a Python context manager, as a `with` block would.
#pragma once

#include <nanobind/nanobind.h>
#include <utility>

namespace qn {

namespace nb = nanobind;

// Enters `ctx`, runs `body`, and leaves `ctx` with the escaping exception (if
// any). While __exit__ runs, the exception is the one being handled
// (sys.exc_info()), as inside a `with`. A true answer from __exit__ swallows
// it; returns true when the block ended normally.
template <typename F>
bool with_context(nb::handle ctx, F &&body) {
    nb::object exit = nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(ctx.ptr()))), "__exit__");
    nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(ctx.ptr()))), "__enter__")(ctx);
    try {
        std::forward<F>(body)();
    } catch (nb::python_error &e) {
        nb::object type = nb::borrow(e.type()), value = nb::borrow(e.value()),
                   tb = nb::borrow(e.traceback());
        PyObject *previous = PyErr_GetHandledException();
        PyErr_SetHandledException(value.ptr());
        nb::object answer;
        try {
            answer = exit(ctx, type, value, tb);
        } catch (...) {
            PyErr_SetHandledException(previous);
            Py_XDECREF(previous);
            throw;
        }
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
        int swallow = PyObject_IsTrue(answer.ptr());
        if (swallow < 0) throw nb::python_error();
        if (!swallow) throw;
        return false;
    }
    exit(ctx, nb::none(), nb::none(), nb::none());
    return true;
}

} // namespace qn
