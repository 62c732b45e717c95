// Raising and matching Python exceptions from C++.
#pragma once

#include <nanobind/nanobind.h>
#include <string>

namespace qn {

namespace nb = nanobind;

// Raises `type(message)` as a C++ exception that nanobind hands back to Python.
[[noreturn]] inline void raise(nb::handle type, const std::string &message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw nb::python_error();
}

// Raises an exception instance, or an exception class with no arguments.
[[noreturn]] inline void raise_object(nb::handle exc) {
    if (PyExceptionClass_Check(exc.ptr()))
        PyErr_SetNone(exc.ptr());
    else
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

// An ordinary error (a subclass of Exception), as opposed to SystemExit,
// KeyboardInterrupt, GeneratorExit and other BaseException-only kinds, which
// guards let through untouched.
inline bool is_exception(const nb::python_error &e) { return e.matches(PyExc_Exception); }
inline bool is_base_only(const nb::python_error &e) { return !e.matches(PyExc_Exception); }

// The exception being handled on this thread (sys.exc_info()[1]), or None.
inline nb::object handled_exception() {
    PyObject *exc = PyErr_GetHandledException();
    return exc ? nb::steal(exc) : nb::none();
}

// Makes `exc` the exception being handled on this thread (what sys.exc_info()
// and traceback.format_exc() see) for the life of the scope, as inside an
// `except` block; used where C++ code handles an exception it caught itself.
class HandlingScope {
public:
    explicit HandlingScope(nb::handle exc) : saved_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc.ptr());
    }
    ~HandlingScope() {
        PyErr_SetHandledException(saved_);
        Py_XDECREF(saved_);
    }
    HandlingScope(const HandlingScope &) = delete;
    HandlingScope &operator=(const HandlingScope &) = delete;

private:
    PyObject *saved_;
};

} // namespace qn
