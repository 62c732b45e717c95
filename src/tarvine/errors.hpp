// quillon.tarvine.errors: the runtime's exception types, user tracebacks and
// the four guards that keep the user's program and the runtime apart.
//
// C++ code runs a body under a guard directly; the Python context managers
// of the same names are their faces:
//
//   errors::run_error_guarded([&] { ... });            // swallowed -> false
//   errors::run_defensive([&] { ... });
//   errors::run_user_code([&] { ... }, path);           // raises UserError
//   errors::run_config_guarded([&] { ... }, /*critical=*/false);
//
// Each returns true when the body completed, false when the guard swallowed
// its exception; an exception that passes (or replaces it) is thrown on as
// nb::python_error. The body may throw nb::python_error (any Python call).
#pragma once

#include <nanobind/nanobind.h>

#include "qn/exceptions.hpp"

#include <utility>

namespace quillon::tarvine::errors {

namespace nb = nanobind;

inline constexpr const char *USER_ERROR_MARK = "__vd_user_error__";

// The exception classes (the module is imported on first use).
nb::handle reloader_error();
nb::handle message_error();
nb::handle wrapped_error();
nb::handle user_error();
nb::handle user_message_error();

// raise MessageError(error_text=...) / UserMessageError(user_msg=...).
[[noreturn]] void raise_message_error(nb::handle error_text);
[[noreturn]] void raise_user_message_error(nb::handle user_msg);

bool is_user_error(nb::handle exc);
// A UserError, or an exception already shown to the user (carries the mark).
bool already_reported(nb::handle exc);

// Prints the user's view of `exception`: its traceback chain without the
// runtime's, the debugger's, the injected and the import machinery's frames.
void print_user_traceback(nb::handle exception);

// The handler of a runtime failure; `exc` is the exception being handled.
// An exception already reported is raised on unchanged; otherwise it is
// logged and a message shown, and with `fatal` the process ends.
void handle_reloader_error(nb::handle exc, bool fatal = false);

// UserError.__post_init__: narrows `tb` to `path`, sets `line` and `user_msg`.
void user_error_post_init(nb::handle self);

// The decision of each guard for `exc`, which must be the exception being
// handled. true: swallowed; false: passes; throws: replaced (or the process
// ended).
bool defensive_exit(nb::handle exc, bool log_error);
bool error_exit(nb::handle exc, bool critical, nb::handle on_error);
bool user_code_exit(nb::handle exc, nb::handle path, bool wrap_error);
bool config_exit(nb::handle exc, bool critical);

namespace detail {
template <typename F, typename Exit>
bool run_guard(F &&body, Exit &&exit) {
    try {
        std::forward<F>(body)();
        return true;
    } catch (nb::python_error &e) {
        nb::object value = qn::take_exception(e);
        bool swallowed;
        {
            qn::HandlingScope scope(value);
            swallowed = exit(value);
        }
        if (swallowed) return false;
        qn::rethrow(value);
    }
}
} // namespace detail

template <typename F>
bool run_error_guarded(F &&body, bool critical = false, nb::handle on_error = nb::handle()) {
    return detail::run_guard(std::forward<F>(body),
                             [&](nb::handle v) { return error_exit(v, critical, on_error); });
}
template <typename F>
bool run_defensive(F &&body, bool log_error = true) {
    return detail::run_guard(std::forward<F>(body), [&](nb::handle v) { return defensive_exit(v, log_error); });
}
template <typename F>
bool run_user_code(F &&body, nb::handle path, bool wrap_error = true) {
    return detail::run_guard(std::forward<F>(body),
                             [&](nb::handle v) { return user_code_exit(v, path, wrap_error); });
}
template <typename F>
bool run_config_guarded(F &&body, bool critical) {
    return detail::run_guard(std::forward<F>(body), [&](nb::handle v) { return config_exit(v, critical); });
}

// The classes, as the module's init makes them.
struct Types {
    nb::handle reloader, message, wrapped, user, user_message;
};
void set_types(const Types &types);

} // namespace quillon::tarvine::errors
