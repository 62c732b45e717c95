// Running C++ code inside a Python context manager (a `with` block).
#pragma once

#include <nanobind/nanobind.h>
#include <utility>

namespace qn {

namespace nb = nanobind;

// Enters `cm`, runs `body()`, and leaves `cm` as the `with` statement does:
// an exception of the body goes to __exit__ and is swallowed only when
// __exit__ returns a true value.
template <typename F>
void with_context(nb::handle cm, F &&body) {
    nb::object exit = nb::getattr(cm, "__exit__");
    nb::getattr(cm, "__enter__")();
    try {
        std::forward<F>(body)();
    } catch (nb::python_error &e) {
        nb::object suppress = exit(nb::borrow(e.type()), nb::borrow(e.value()),
                                   nb::borrow(e.traceback()));
        if (PyObject_IsTrue(suppress.ptr()) == 1) return;
        throw;
    }
    exit(nb::none(), nb::none(), nb::none());
}

} // namespace qn
