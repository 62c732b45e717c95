#include "tarvine/ide/events/base.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;
using quillon::tarvine::ide::events::Event;

QUILLON_MODULE_INIT(tarvine, ide_events_base) {
    qn::set_all(m, {"Event"});
    qn::mark_runtime(m);
    nb::class_<Event>(m, "Event", nb::dynamic_attr())
        .def(nb::init<>())
        .def("message_body", [](nb::handle) { return nb::dict(); })
        .def("log_fields", [](nb::handle) { return nb::dict(); })
        .def("to_wire", [](nb::handle self) {
            nb::dict wire;
            wire["ID"] = self.attr("type_id");
            nb::object body = self.attr("message_body")();
            wire.attr("update")(body);
            return wire;
        });
}
