// Running C++ code inside a Python context manager, as a `with` block would.
#pragma once

#include "qn/exceptions.hpp"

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
    nb::handle type_of_ctx(reinterpret_cast<PyObject *>(Py_TYPE(ctx.ptr())));
    nb::object exit = nb::getattr(type_of_ctx, "__exit__");
    nb::getattr(type_of_ctx, "__enter__")(ctx);
    nb::object escaped;
    try {
        std::forward<F>(body)();
    } catch (nb::python_error &e) {
        escaped = take_exception(e); // normalised: sys.exit() sets a bare code
    }
    if (!escaped.is_valid()) {
        exit(ctx, nb::none(), nb::none(), nb::none());
        return true;
    }
    nb::object answer;
    {
        HandlingScope handling(escaped);
        // A compile-time SyntaxError carries no traceback yet.
        nb::object tb = nb::steal(PyException_GetTraceback(escaped.ptr()));
        answer = exit(ctx, nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(escaped.ptr()))), escaped,
                      tb.is_valid() ? tb : nb::none());
    }
    int swallow = PyObject_IsTrue(answer.ptr());
    if (swallow < 0) throw nb::python_error();
    if (!swallow) rethrow(escaped);
    return false;
}

} // namespace qn
