// quillon.tarvine.telemetry: the usage-reporting user, its runs and the usage
// events. No run is registered with the service yet: the run stays the
// offline one, which keeps what it is given and sends nothing, so reporting
// never delays the program or its exit.
#include "tarvine/core/links.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

namespace quillon::usage::telemetry {

struct Run {
    nb::object events = nb::list();
    bool registered = false;
};

struct User {
    nb::object usage_endpoint, user_db, core, run;
};

struct ReloadEvent {
    nb::object actions, path, target_module, created;
};

struct UserError {
    nb::object path, target_module, line, created;
};

// One batch of the runtime's log records, as the log buffer hands it over.
struct LogEvent {
    nb::object log_records, created;
};

nb::object utc_now() {
    // The C module holds the very classes `datetime` re-exports; importing
    // it alone spares the pure-Python module body (the last log batch is
    // stamped while the process exits).
    nb::object datetime;
    if (PyObject *fast = PyImport_ImportModule("_datetime")) {
        datetime = nb::steal(fast);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        PyErr_Clear();
        datetime = qn::import("datetime");
    }
    return datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
}

} // namespace quillon::usage::telemetry

using namespace quillon::usage::telemetry;

QUILLON_MODULE_INIT(tarvine, telemetry) {
    qn::set_all(m, {"Run", "User", "ReloadEvent", "UserError", "LogEvent"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::core::links::module_logger(m);

    nb::class_<Run>(m, "Run", nb::dynamic_attr())
        .def(nb::init<>())
        .def_rw("events", &Run::events)
        .def("__bool__", [](const Run &r) { return r.registered; })
        .def("send_event", [](Run &r, nb::handle event) { r.events.attr("append")(event); },
             nb::arg("event").none());

    nb::handle run_cls = m.attr("Run");
    nb::class_<User>(m, "User", nb::dynamic_attr())
        .def("__init__", [run_cls](User *self, nb::object usage_endpoint, nb::object user_db,
                                   nb::object core) {
            new (self) User{std::move(usage_endpoint), std::move(user_db), std::move(core), run_cls()};
        }, nb::kw_only(), nb::arg("usage_endpoint").none(), nb::arg("user_db").none(), nb::arg("core").none())
        .def_rw("usage_endpoint", &User::usage_endpoint)
        .def_rw("user_db", &User::user_db)
        .def_rw("core", &User::core)
        .def_rw("run", &User::run);

    nb::class_<ReloadEvent>(m, "ReloadEvent", nb::dynamic_attr())
        .def("__init__", [](ReloadEvent *self, nb::object actions, nb::object path, nb::object target_module) {
            new (self) ReloadEvent{std::move(actions), std::move(path), std::move(target_module), utc_now()};
        }, nb::arg("actions").none(), nb::arg("path").none(), nb::arg("target_module").none())
        .def_rw("actions", &ReloadEvent::actions)
        .def_rw("path", &ReloadEvent::path)
        .def_rw("target_module", &ReloadEvent::target_module)
        .def_rw("created", &ReloadEvent::created);

    nb::class_<UserError>(m, "UserError", nb::dynamic_attr())
        .def("__init__", [](UserError *self, nb::object path, nb::object target_module, nb::object line) {
            new (self) UserError{std::move(path), std::move(target_module), std::move(line), utc_now()};
        }, nb::arg("path").none(), nb::arg("target_module").none(), nb::arg("line").none())
        .def_rw("path", &UserError::path)
        .def_rw("target_module", &UserError::target_module)
        .def_rw("line", &UserError::line)
        .def_rw("created", &UserError::created);

    nb::class_<LogEvent>(m, "LogEvent", nb::dynamic_attr())
        .def("__init__", [](LogEvent *self, nb::object log_records) {
            new (self) LogEvent{std::move(log_records), utc_now()};
        }, nb::arg("log_records").none())
        .def_rw("log_records", &LogEvent::log_records)
        .def_rw("created", &LogEvent::created);
}
