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

// The exception object of a caught error, normalised: for an error raised
// from C (PyErr_Format), nanobind may hold only the message text as its
// value. Leaves `e` empty; throw it on with qn::rethrow(exc).
inline nb::object take_exception(nb::python_error &e) {
    e.restore();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
}

// Raises the exception object `exc` again, with its own traceback.
[[noreturn]] inline void rethrow(nb::handle exc) {
    PyObject *tb = PyException_GetTraceback(exc.ptr());
    Py_INCREF(Py_TYPE(exc.ptr()));
    PyErr_Restore(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.inc_ref().ptr(), tb);
    throw nb::python_error();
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
