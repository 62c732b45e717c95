// Raising and matching Python exceptions from C++.
#pragma once

#include "qn/compat/frame_access.hpp"

#include <nanobind/nanobind.h>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace qn {

namespace nb = nanobind;

// ---- raising ---------------------------------------------------------------
//
// One family, for every error the runtime raises itself:
//
//   qn::raise<qn::TypeError>("{} must be a str, not {}", what, type_name);
//   qn::raise(some_exception_class, "text");   // a class made at run time
//   qn::raise_object(exc);                      // an instance or a bare class
//
// `{}` takes the next argument: texts and numbers as they are, Python objects
// as str() gives them; `{!r}` takes repr(). With no arguments the message is
// used as it is (braces and all).

namespace exc {
#define QN_EXCEPTION_TAG(Name) \
    struct Name { \
        static PyObject *type() { return PyExc_##Name; } \
    };
QN_EXCEPTION_TAG(AssertionError)
QN_EXCEPTION_TAG(AttributeError)
QN_EXCEPTION_TAG(ImportError)
QN_EXCEPTION_TAG(IndexError)
QN_EXCEPTION_TAG(KeyError)
QN_EXCEPTION_TAG(LookupError)
QN_EXCEPTION_TAG(ModuleNotFoundError)
QN_EXCEPTION_TAG(NotImplementedError)
QN_EXCEPTION_TAG(OSError)
QN_EXCEPTION_TAG(RecursionError)
QN_EXCEPTION_TAG(RuntimeError)
QN_EXCEPTION_TAG(SystemError)
QN_EXCEPTION_TAG(TimeoutError)
QN_EXCEPTION_TAG(TypeError)
QN_EXCEPTION_TAG(ValueError)
#undef QN_EXCEPTION_TAG
} // namespace exc
using namespace exc;

namespace detail {

inline void append_text(std::string &out, PyObject *text) {
    if (!text) throw nb::python_error();
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) {
        Py_DECREF(text);
        throw nb::python_error();
    }
    out.append(utf8, static_cast<size_t>(size));
    Py_DECREF(text);
}

inline void append_arg(std::string &out, bool repr, const char *v) { out += v ? v : "(null)"; }
inline void append_arg(std::string &out, bool repr, const std::string &v) { out += v; }
inline void append_arg(std::string &out, bool repr, std::string_view v) { out += v; }
inline void append_arg(std::string &out, bool repr, nb::handle v) {
    append_text(out, repr ? PyObject_Repr(v.ptr()) : PyObject_Str(v.ptr()));
}
template <typename T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
void append_arg(std::string &out, bool, T v) { out += std::to_string(v); }
inline void append_arg(std::string &out, bool, bool v) { out += v ? "True" : "False"; }

// Copies `fmt` up to its next field, then the field's value; `fmt` moves on.
template <typename T>
void format_one(std::string &out, const char *&fmt, const T &value) {
    for (; *fmt; ++fmt) {
        if (fmt[0] == '{' && fmt[1] == '{') { out += '{'; ++fmt; continue; }
        if (fmt[0] == '}' && fmt[1] == '}') { out += '}'; ++fmt; continue; }
        if (fmt[0] == '{' && fmt[1] == '}') { fmt += 2; append_arg(out, false, value); return; }
        if (std::strncmp(fmt, "{!r}", 4) == 0) { fmt += 4; append_arg(out, true, value); return; }
        out += *fmt;
    }
}

template <typename... Args>
std::string format(const char *fmt, const Args &...args) {
    if constexpr (sizeof...(Args) == 0) {
        return fmt;
    } else {
        std::string out;
        (format_one(out, fmt, args), ...);
        for (; *fmt; ++fmt) {
            if ((fmt[0] == '{' && fmt[1] == '{') || (fmt[0] == '}' && fmt[1] == '}')) ++fmt;
            out += *fmt;
        }
        return out;
    }
}

} // namespace detail

// Raises `type(message)` as a C++ exception that nanobind hands back to Python.
template <typename... Args>
[[noreturn]] void raise(nb::handle type, const char *fmt, const Args &...args) {
    std::string message = detail::format(fmt, args...);
    PyErr_SetString(type.ptr(), message.c_str());
    throw nb::python_error();
}
[[noreturn]] inline void raise(nb::handle type, const std::string &message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw nb::python_error();
}

template <typename E, typename... Args>
[[noreturn]] void raise(const char *fmt, const Args &...args) {
    raise(nb::handle(E::type()), fmt, args...);
}
template <typename E>
[[noreturn]] void raise(const std::string &message) {
    raise(nb::handle(E::type()), message);
}

// The error the interpreter has already set (a failed C API call), raised.
[[noreturn]] inline void raise_current() { throw nb::python_error(); }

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
    return compat::fetch_raised_exception();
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
