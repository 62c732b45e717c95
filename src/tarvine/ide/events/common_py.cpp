// quillon.tarvine.ide.events.common: the events of watching and of errors.
#include "tarvine/ide/events/base.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;
using namespace quillon::tarvine::ide::events;

namespace quillon::tarvine::ide::events::common {

nb::object text(nb::handle value) { return value.is_none() ? nb::none() : nb::object(nb::str(value)); }

} // namespace quillon::tarvine::ide::events::common

using quillon::tarvine::ide::events::common::text;

QUILLON_MODULE_INIT(tarvine, ide_events_common) {
    qn::set_all(m, {"WatchingPaths", "UserError", "ClearErrors", "WatchingConcluded"});
    qn::mark_runtime(m);
    qn::import("quillon.tarvine.ide.events.base"); // the base class is bound there

    auto paths = nb::class_<WatchingPaths, Event>(m, "WatchingPaths", nb::dynamic_attr())
        .def("__init__", [](WatchingPaths *self, nb::object p) { new (self) WatchingPaths(); self->paths = p; },
             nb::arg("paths").none())
        .def_rw("paths", &WatchingPaths::paths)
        .def("message_body", [](WatchingPaths &e) {
            nb::list out;
            for (nb::handle p : e.paths) out.append(nb::str(p));
            nb::dict body;
            body["paths"] = out;
            return body;
        })
        .def("log_fields", [](WatchingPaths &e) {
            nb::dict fields;
            fields["paths_n"] = nb::len(e.paths);
            return fields;
        });
    paths.attr("type_id") = "WatchingPaths";

    auto concluded = nb::class_<WatchingConcluded, Event>(m, "WatchingConcluded", nb::dynamic_attr())
        .def(nb::init<>());
    concluded.attr("type_id") = "WatchingConcluded";

    auto clear = nb::class_<ClearErrors, Event>(m, "ClearErrors", nb::dynamic_attr())
        .def("__init__", [](ClearErrors *self, nb::object p) { new (self) ClearErrors(); self->path = p; },
             nb::arg("path").none())
        .def_rw("path", &ClearErrors::path)
        .def("message_body", [](ClearErrors &e) {
            nb::dict body;
            body["path"] = text(e.path);
            return body;
        });
    clear.attr("type_id") = "ClearErrors";

    auto user_error = nb::class_<UserError, Event>(m, "UserError", nb::dynamic_attr())
        .def("__init__", [](UserError *self, nb::object exc) { new (self) UserError(); self->exception = exc; },
             nb::kw_only(), nb::arg("exception").none())
        .def_rw("exception", &UserError::exception)
        .def("message_body", [](UserError &e) {
            nb::dict body;
            body["path"] = text(nb::getattr(e.exception, "path", nb::none()));
            body["line"] = nb::getattr(e.exception, "line", nb::none());
            nb::object inner = nb::getattr(e.exception, "exception", nb::none());
            body["message"] = inner.is_none() ? nb::object(nb::str(e.exception)) : nb::object(nb::str(inner));
            return body;
        });
    user_error.attr("type_id") = "UserError";
}
