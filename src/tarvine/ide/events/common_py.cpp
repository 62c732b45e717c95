// quillon.tarvine.ide.events.common: the events of watching and of errors.
#include "tarvine/ide/events/base.hpp"

#include "module_names.hpp"
#include "qn/module.hpp"

namespace nb = nanobind;
using namespace quillon::tarvine::ide::events;

namespace quillon::tarvine::ide::events::common {

nb::object text(nb::handle value) { return value.is_none() ? nb::none() : nb::object(nb::str(value)); }

} // namespace quillon::tarvine::ide::events::common

using quillon::tarvine::ide::events::common::text;

namespace {

// An event class whose one field is set by its initialiser (`before` goes
// ahead of the argument, e.g. nb::kw_only()).
template <class T, nb::object T::*Field, class... Before>
nb::class_<T, Event> one_field_event(nb::handle m, const char *name, const char *field, const Before &...before) {
    nb::class_<T, Event> cls(m, name, nb::dynamic_attr());
    cls.def("__init__", [](T *self, nb::object value) { new (self) T(); self->*Field = value; }, before...,
            nb::arg(field).none())
        .def_rw(field, Field);
    cls.attr("type_id") = name;
    return cls;
}

} // namespace

QUILLON_MODULE_INIT(tarvine, ide_events_common) {
    qn::set_all(m, {"WatchingPaths", "UserError", "ClearErrors", "WatchingConcluded"});
    qn::mark_runtime(m);
    qn::import(quillon::modules::tarvine_ide_events_base); // the base class is bound there

    one_field_event<WatchingPaths, &WatchingPaths::paths>(m, "WatchingPaths", "paths")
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

    auto concluded = nb::class_<WatchingConcluded, Event>(m, "WatchingConcluded", nb::dynamic_attr())
        .def(nb::init<>());
    concluded.attr("type_id") = "WatchingConcluded";

    one_field_event<ClearErrors, &ClearErrors::path>(m, "ClearErrors", "path")
        .def("message_body", [](ClearErrors &e) {
            nb::dict body;
            body["path"] = text(e.path);
            return body;
        });

    one_field_event<UserError, &UserError::exception>(m, "UserError", "exception", nb::kw_only())
        .def("message_body", [](UserError &e) {
            nb::dict body;
            body["path"] = text(nb::getattr(e.exception, "path", nb::none()));
            body["line"] = nb::getattr(e.exception, "line", nb::none());
            nb::object inner = nb::getattr(e.exception, "exception", nb::none());
            body["message"] = inner.is_none() ? nb::object(nb::str(e.exception)) : nb::object(nb::str(inner));
            return body;
        });
}
