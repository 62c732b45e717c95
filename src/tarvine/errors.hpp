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

#include <cstddef>
#include <utility>

namespace quillon::tarvine::errors {

namespace nb = nanobind;

// The attribute that marks an exception as already shown to the user. The
// runtime never sets it on the user's exceptions (it keeps that knowledge
// itself, see GuardScope); one that carries it is still taken as reported.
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
// A UserError, an exception a user-code guard just passed on in its own
// form, or one that carries the mark.
bool already_reported(nb::handle exc);

// The guards' scopes on this thread. Every guard enters one; a user-code
// guard that passes an exception on in its own form notes it in its scope
// (not on the exception: the user's object stays as the program made it),
// and leaving hands the note to the guard around it when nothing but C++
// or the same frame's own statements lie between them. So the note lives
// only while the exception unwinds from one guard to the next; once it is
// back in the program's code, a user-code guard on its way notes it again.
struct ScopeToken {
    size_t depth = 0;
    unsigned long long serial = 0;
};
ScopeToken enter_scope();
// `passing`: the exception leaving the guard in its own form, or null.
void leave_scope(const ScopeToken &token, PyObject *passing) noexcept;
// Notes `exc` as shown to the user, in the innermost scope.
void note_reported(nb::handle exc);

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
class GuardScope {
public:
    GuardScope() : token_(enter_scope()) {}
    ~GuardScope() { leave_scope(token_, passing); }
    GuardScope(const GuardScope &) = delete;
    GuardScope &operator=(const GuardScope &) = delete;
    PyObject *passing = nullptr; // identity only: the error being thrown holds it

private:
    ScopeToken token_;
};

template <typename F, typename Exit>
bool run_guard(F &&body, Exit &&exit) {
    GuardScope guard;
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
        guard.passing = value.ptr();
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
// The guards' scope table, owned by the module.
void init_state(nb::handle module);

} // namespace quillon::tarvine::errors
