// quillon.tarvine.ide.events.common: the events of watching and of errors.
#include "tarvine/ide/events/base.hpp"

#include "module_names.hpp"
#include "tarvine/sanitizing.hpp"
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
    qn::set_all(m, {"LineProfileClear", "WatchingPaths", "UserError", "ClearErrors", "ModuleUpdate", "WatchingConcluded"});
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

    auto module_update = nb::class_<ModuleUpdate, Event>(m, "ModuleUpdate", nb::dynamic_attr());
    module_update
        .def("__init__", [](ModuleUpdate *self, nb::object path, nb::object actions) {
            new (self) ModuleUpdate();
            self->path = path;
            self->actions = actions;
        }, nb::arg("path").none(), nb::arg("actions").none())
        .def_rw("path", &ModuleUpdate::path)
        .def_rw("actions", &ModuleUpdate::actions)
        .def("message_body", [](ModuleUpdate &e) {
            nb::list entries;
            for (nb::handle action : e.actions) {
                // A function that only moved has nothing for the IDE to show.
                nb::object type_name = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(action.ptr()))).attr("__name__");
                if (nb::str(type_name).equal(nb::str("Move"))) continue;
                nb::dict entry;
                entry["name"] = action.attr("name");
                entry["obj"] = action.attr("obj").attr("full_type_name")();
                entry["line_start"] = action.attr("start_line");
                entry["line_end"] = action.attr("end_line");
                entry["blink"] = action.attr("enabled");
                entries.append(entry);
            }
            nb::dict body;
            body["actions"] = entries;
            body["path"] = text(e.path);
            return body;
        })
        .def("log_fields", [](ModuleUpdate &e) {
            nb::dict fields;
            fields["path"] = quillon::tarvine::sanitizing::path_of(e.path);
            return fields;
        });
    module_update.attr("type_id") = "ModuleUpdate";

    auto profile_clear = nb::class_<LineProfileClear, Event>(m, "LineProfileClear", nb::dynamic_attr());
    profile_clear
        .def("__init__", [](LineProfileClear *self, nb::object path, nb::object ranges) {
            new (self) LineProfileClear();
            self->path = path;
            self->ranges = ranges;
        }, nb::arg("path").none(), nb::arg("ranges").none())
        .def_rw("path", &LineProfileClear::path)
        .def_rw("ranges", &LineProfileClear::ranges)
        .def("message_body", [](LineProfileClear &e) {
            nb::list ranges;
            for (nb::handle r : e.ranges) ranges.append(nb::list(r));
            nb::dict body;
            body["ranges"] = ranges;
            body["path"] = text(e.path);
            return body;
        })
        .def("log_fields", [](LineProfileClear &e) {
            nb::dict fields;
            fields["ranges"] = e.ranges;
            fields["path"] = quillon::tarvine::sanitizing::path_of(e.path);
            return fields;
        });
    profile_clear.attr("type_id") = "LineProfileClear";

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
