#include "tarvine/errors.hpp"

#include "qn/module.hpp"
#include "qn/pyclass.hpp"
#include "qn/values.hpp"
#include "tarvine/log_manager.hpp"

namespace {

using namespace quillon::tarvine::errors;

// The guards as context managers: __exit__ hands the exception to the guard's
// decision; a true answer swallows it.
struct DefensiveGuard {
    bool log_error;
    bool decide(nb::handle exc) { return defensive_exit(exc, log_error); }
};

struct ErrorGuard {
    bool critical;
    nb::object on_error; // a caller's callable: may point back at the guard
    bool decide(nb::handle exc) { return error_exit(exc, critical, on_error); }
};

struct UserCodeGuard {
    nb::object path;
    bool wrap_error;
    bool decide(nb::handle exc) { return user_code_exit(exc, path, wrap_error); }
};

struct ConfigGuard {
    bool critical;
    bool decide(nb::handle exc) { return config_exit(exc, critical); }
};

// The exception instance of an __exit__ call. C++ callers that fetched an
// error may hand over the raw value (a message text, or None) with its type.
nb::object exit_value(nb::handle type, nb::handle value) {
    if (value.is_none() && type.is_none()) return nb::none();
    if (!value.is_none() && PyExceptionInstance_Check(value.ptr())) return nb::borrow(value);
    if (!PyExceptionClass_Check(type.ptr())) return nb::borrow(value);
    return value.is_none() ? nb::borrow(type)() : nb::borrow(type)(value);
}

template <typename G>
void bind_guard(nb::class_<G> &cls) {
    cls.def("__enter__", [](G &) {})
        .def("__exit__", [](G &g, nb::handle type, nb::handle value, nb::handle) {
            nb::object exc = exit_value(type, value);
            return !exc.is_none() && g.decide(exc);
        }, nb::arg("type").none(), nb::arg("value").none(), nb::arg("traceback").none());
}

// The one member of a guard that can point back to it, for the collector.
template <typename G, nb::object G::*member>
int guard_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Py_VISIT((nb::inst_ptr<G>(self)->*member).ptr());
    return 0;
}

template <typename G, nb::object G::*member>
int guard_clear(PyObject *self) {
    if (nb::inst_ready(self)) (nb::inst_ptr<G>(self)->*member).reset();
    return 0;
}

template <typename G, nb::object G::*member>
PyType_Slot *gc_slots() {
    static PyType_Slot slots[] = {{Py_tp_traverse, (void *) &guard_traverse<G, member>},
                                  {Py_tp_clear, (void *) &guard_clear<G, member>},
                                  {0, nullptr}};
    return slots;
}

// A record class of the module: a dataclass over the given fields whose
// str() is its text field, so an escaped error still says what happened.
nb::object make_record(nb::module_ &m, const char *name, nb::handle base, nb::dict annotations,
                       const char *text_field, nb::handle dataclass,
                       void (*extra)(qn::ClassBuilder &, nb::handle field) = nullptr, nb::handle field = {}) {
    qn::ClassBuilder b(name, nb::make_tuple(base), "quillon.tarvine.errors");
    b.attr("__annotations__", annotations);
    std::string field_name = text_field;
    b.method("__str__", [field_name](nb::handle self) {
        return nb::str(nb::getattr(self, field_name.c_str(), nb::str("")));
    });
    if (extra) extra(b, field);
    nb::object cls = dataclass(b.build());
    nb::setattr(m, name, cls);
    return cls;
}

} // namespace

QUILLON_MODULE_INIT(tarvine, errors) {
    namespace errors = quillon::tarvine::errors;
    qn::mark_runtime(m);
    qn::set_all(m, {"MessageError", "UserMessageError", "error_guard", "UserError", "user_code_guard",
                    "defensive_guard"});
    m.attr("USER_ERROR_MARK") = USER_ERROR_MARK;

    nb::module_ builtins = qn::import("builtins"), dataclasses = qn::import("dataclasses");
    nb::object dataclass = dataclasses.attr("dataclass"), field = dataclasses.attr("field");
    auto annotations = [](std::initializer_list<std::pair<const char *, nb::handle>> fields) {
        nb::dict d;
        for (auto &[name, type] : fields) d[name] = type;
        return d;
    };

    nb::object reloader = qn::make_exception(m, "ReloaderError", nb::handle(PyExc_Exception),
                                             "The runtime's own expected failures.");
    nb::object message = make_record(m, "MessageError", reloader, annotations({{"error_text", builtins.attr("str")}}),
                                     "error_text", dataclass);
    nb::object wrapped = make_record(m, "WrappedError", PyExc_Exception,
                                     annotations({{"exception", builtins.attr("BaseException")}}), "exception",
                                     dataclass);
    nb::object optional_tb = qn::import("typing").attr("Optional")[qn::import("types").attr("TracebackType")];
    nb::object user = make_record(
        m, "UserError", PyExc_BaseException,
        annotations({{"exception", builtins.attr("BaseException")}, {"path", qn::import("pathlib").attr("Path")},
                     {"tb", optional_tb}, {"line", builtins.attr("int")}, {"user_msg", builtins.attr("str")}}),
        "user_msg", dataclass,
        [](qn::ClassBuilder &b, nb::handle field) {
            b.attr("line", field(nb::arg("init") = false, nb::arg("default") = -1));
            b.attr("user_msg", field(nb::arg("init") = false, nb::arg("default") = ""));
            b.method("__post_init__", [](nb::handle self) { user_error_post_init(self); });
        },
        field);
    nb::object user_message = make_record(m, "UserMessageError", PyExc_Exception,
                                          annotations({{"user_msg", builtins.attr("str")}}), "user_msg", dataclass);
    errors::set_types({reloader, message, wrapped, user, user_message});

    m.def("print_user_traceback", [](nb::handle e) { print_user_traceback(e); }, nb::arg("exception"));
    m.def("handle_reloader_error", [](nb::handle exc, nb::handle fatal) {
        handle_reloader_error(exc, qn::truthy(fatal));
    }, nb::arg("exc"), nb::arg("fatal") = false);

    nb::class_<DefensiveGuard> defensive(m, "defensive_guard");
    defensive.def("__init__", [](DefensiveGuard *g, nb::handle log_error) {
        new (g) DefensiveGuard{qn::truthy(log_error)};
    }, nb::arg("log_error") = true);
    bind_guard(defensive);
    nb::class_<ErrorGuard> error(m, "error_guard", nb::type_slots(gc_slots<ErrorGuard, &ErrorGuard::on_error>()));
    error.def("__init__", [](ErrorGuard *g, nb::handle critical, nb::handle on_error) {
        new (g) ErrorGuard{qn::truthy(critical), nb::borrow(on_error)};
    }, nb::arg("critical") = false, nb::arg("on_error").none() = nb::none());
    bind_guard(error);
    nb::class_<UserCodeGuard> user_code(m, "user_code_guard",
                                        nb::type_slots(gc_slots<UserCodeGuard, &UserCodeGuard::path>()));
    user_code.def("__init__", [](UserCodeGuard *g, nb::handle path, nb::handle wrap_error) {
        new (g) UserCodeGuard{nb::borrow(path), qn::truthy(wrap_error)};
    }, nb::arg("path").none(), nb::arg("wrap_error") = true);
    bind_guard(user_code);
    nb::class_<ConfigGuard> config(m, "config_guard");
    config.def("__init__", [](ConfigGuard *g, nb::handle critical) { new (g) ConfigGuard{qn::truthy(critical)}; },
               nb::arg("critical"));
    bind_guard(config);

    m.attr("logger") = quillon::tarvine::log_manager::create("quillon.tarvine.errors");
}
