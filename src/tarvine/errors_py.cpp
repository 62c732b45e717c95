/*
 * Python face of the exception classes and guards declared in errors.hpp. Module init builds the
 * classes, hands them and the scope table to the C++ side, then binds four context managers. Each
 * guard stores its settings and the token of the scope it entered; `__enter__` takes the token,
 * and `__exit__` normalises the exception, asks the guard's `decide`, and leaves the scope. The
 * decisions are the same functions the C++ `run_*` templates call, so both forms follow one
 * policy.
 */
#include "tarvine/errors.hpp"

#include "module_names.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "qn/pyclass.hpp"
#include "qn/record.hpp"
#include "qn/scope.hpp"
#include "qn/values.hpp"
#include "tarvine/log_manager.hpp"

#include <optional>

namespace {

using namespace quillon::tarvine::errors;

// The guards as context managers: __exit__ hands the exception to the guard's
// decision; a true answer swallows it.
struct DefensiveGuard {
    bool log_error;
    std::optional<ScopeToken> scope;
    bool decide(nb::handle exc) { return defensive_exit(exc, log_error); }
};

// From Python a missing `on_error` arrives as None, while `run_error_guarded` passes a null handle
// by default, so `error_exit` can be given either form.
struct ErrorGuard {
    bool critical;
    nb::object on_error; // a caller's callable: may point back at the guard
    std::optional<ScopeToken> scope;
    bool decide(nb::handle exc) { return error_exit(exc, critical, on_error); }
};

struct UserCodeGuard {
    nb::object path;
    bool wrap_error;
    std::optional<ScopeToken> scope;
    bool decide(nb::handle exc) { return user_code_exit(exc, path, wrap_error); }
};

struct ConfigGuard {
    bool critical;
    std::optional<ScopeToken> scope;
    bool decide(nb::handle exc) { return config_exit(exc, critical); }
};

// The exception instance of an __exit__ call. C++ callers that fetched an
// error may hand over the raw value (a message text, or None) with its type.
nb::object exit_value(nb::handle type, nb::handle value) {
    // Both None means the block completed. A type of ValueError with value "bad" becomes
    // ValueError("bad"), and with value None it becomes ValueError(). An existing instance is
    // returned as it is, keeping its identity.
    if (value.is_none() && type.is_none()) return nb::none();
    if (!value.is_none() && PyExceptionInstance_Check(value.ptr())) return nb::borrow(value);
    if (!PyExceptionClass_Check(type.ptr())) return nb::borrow(value);
    return value.is_none() ? nb::borrow(type)() : nb::borrow(type)(value);
}

// The faces enter a guard scope as the C++ guards do, so that the two kinds
// nest with one another.
template <typename G>
void bind_guard(nb::class_<G> &cls) {
    // A guard object has room for one token, so overlapping blocks each need their own guard.
    // `__enter__` returns None, which is what an `as` target receives.
    cls.def("__enter__", [](G &g) { g.scope = enter_scope(); })
        .def("__exit__", [](G &g, nb::handle type, nb::handle value, nb::handle) {
            ScopeToken token = g.scope.value_or(ScopeToken{static_cast<size_t>(-1), 0});
            // Cleared before the decision runs, so a token is used for one exit only.
            g.scope.reset();
            PyObject *passing = nullptr; // identity only: the caller holds it
            // Captures `passing` by reference and runs on every way out, including when `decide`
            // throws. In that case `passing` is still null, because the original exception was
            // replaced rather than passed on.
            auto leave = qn::on_scope_exit([&] { leave_scope(token, passing); });
            nb::object exc = exit_value(type, value);
            bool swallowed = !exc.is_none() && g.decide(exc);
            if (!swallowed && !exc.is_none()) passing = exc.ptr();
            return swallowed;
        }, nb::arg("type").none(), nb::arg("value").none(), nb::arg("traceback").none());
}

namespace rec = qn::record;

using qn::builtin;

// An escaped error should still say what happened: str() is its text field.
template <const char *field>
nb::object text_of(nb::handle self) {
    // The empty default keeps str() from raising AttributeError on an instance whose field was
    // never set.
    return nb::str(nb::getattr(self, field, nb::str("")));
}

// Named arrays with static storage, because a string literal cannot be a template argument of
// `text_of`.
constexpr char kErrorText[] = "error_text", kException[] = "exception", kUserMsg[] = "user_msg";

} // namespace

QUILLON_MODULE_INIT(tarvine, errors) {
    namespace errors = quillon::tarvine::errors;
    qn::mark_runtime(m);
    qn::set_all(m, {"MessageError", "UserMessageError", "error_guard", "UserError", "user_code_guard",
                    "defensive_guard"});
    m.attr("USER_ERROR_MARK") = USER_ERROR_MARK;

    nb::object reloader = qn::make_exception(m, "ReloaderError", nb::handle(PyExc_Exception),
                                             "The runtime's own expected failures.");
    // Types given as callables are looked up when called, not at this point.
    rec::Type base_exception = []() -> nb::object { return builtin("BaseException"); };
    rec::ClassDef message_row{.name = "MessageError", .bases = {rec::Base(reloader)},
                              .fields = {{"error_text", rec::str_type}}};
    message_row.members.push_back(rec::method("__str__", &text_of<kErrorText>));
    rec::ClassDef wrapped_row{.name = "WrappedError", .bases = {rec::Base(PyExc_Exception)},
                              .fields = {{"exception", base_exception}}};
    wrapped_row.members.push_back(rec::method("__str__", &text_of<kException>));
    rec::Type path_type = []() -> nb::object { return qn::kept_module("pathlib").attr("Path"); };
    rec::Type optional_tb = []() -> nb::object {
        return nb::module_::import_("typing").attr("Optional")[nb::module_::import_("types").attr("TracebackType")];
    };
    // Derives from BaseException, so an `except Exception` in the code it unwinds through does not
    // catch it.
    rec::ClassDef user_row{.name = "UserError", .bases = {rec::Base(PyExc_BaseException)}};
    // `line` starts at -1 and `user_msg` empty; `user_error_post_init` sets both.
    user_row.fields = {{"exception", base_exception}, {"path", path_type}, {"tb", optional_tb},
                       {"line", rec::int_type, nb::int_(-1), {}, false},
                       {"user_msg", rec::str_type, nb::str(""), {}, false}};
    user_row.members.push_back(rec::method("__str__", &text_of<kUserMsg>));
    user_row.post_init = &user_error_post_init;
    // Not a ReloaderError, unlike MessageError, so a handler for that base does not catch it.
    rec::ClassDef user_message_row{.name = "UserMessageError", .bases = {rec::Base(PyExc_Exception)},
                                   .fields = {{"user_msg", rec::str_type}}};
    user_message_row.members.push_back(rec::method("__str__", &text_of<kUserMsg>));
    // Rows are looked up by class name, so the strings below must match each `.name` above.
    auto rows = rec::build(m, {message_row, wrapped_row, user_row, user_message_row});
    nb::object message = rows.at("MessageError"), wrapped = rows.at("WrappedError"), user = rows.at("UserError"),
               user_message = rows.at("UserMessageError");
    errors::set_types({reloader, message, wrapped, user, user_message});
    errors::init_state(m);

    m.def("print_user_traceback", [](nb::handle e) { print_user_traceback(e); }, nb::arg("exception"));
    // `fatal` is taken as a handle and tested for truth, so it need not be a bool.
    m.def("handle_reloader_error", [](nb::handle exc, nb::handle fatal) {
        handle_reloader_error(exc, qn::truthy(fatal));
    }, nb::arg("exc"), nb::arg("fatal") = false);

    nb::class_<DefensiveGuard> defensive(m, "defensive_guard");
    // nanobind supplies the storage and `__init__` constructs the guard in it; the scope stays
    // empty until `__enter__`.
    defensive.def("__init__", [](DefensiveGuard *g, nb::handle log_error) {
        new (g) DefensiveGuard{qn::truthy(log_error), {}};
    }, nb::arg("log_error") = true);
    bind_guard(defensive);
    // The guard owns a Python object that may refer back to it, so the type needs garbage
    // collector slots to let such a cycle be freed. Guards holding only flags and a token do
    // without.
    nb::class_<ErrorGuard> error(m, "error_guard", qn::gc_slots<ErrorGuard, &ErrorGuard::on_error>());
    error.def("__init__", [](ErrorGuard *g, nb::handle critical, nb::handle on_error) {
        new (g) ErrorGuard{qn::truthy(critical), nb::borrow(on_error), {}};
    }, nb::arg("critical") = false, nb::arg("on_error").none() = nb::none());
    bind_guard(error);
    nb::class_<UserCodeGuard> user_code(m, "user_code_guard",
                                        qn::gc_slots<UserCodeGuard, &UserCodeGuard::path>());
    user_code.def("__init__", [](UserCodeGuard *g, nb::handle path, nb::handle wrap_error) {
        new (g) UserCodeGuard{nb::borrow(path), qn::truthy(wrap_error), {}};
    }, nb::arg("path").none(), nb::arg("wrap_error") = true);
    bind_guard(user_code);
    nb::class_<ConfigGuard> config(m, "config_guard");
    // `critical` has no default here, so each caller must choose.
    config.def("__init__", [](ConfigGuard *g, nb::handle critical) { new (g) ConfigGuard{qn::truthy(critical), {}}; },
               nb::arg("critical"));
    bind_guard(config);

    m.attr("logger") = quillon::tarvine::log_manager::create(quillon::modules::tarvine_errors);
}
