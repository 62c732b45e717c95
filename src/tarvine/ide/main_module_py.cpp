#include "tarvine/ide/main_module.hpp"

#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, ide_main_module) {
    using namespace quillon::tarvine;
    using ide::main_module::IdeClient;
    services::bind_module<IdeClient>(m, "IdeClient", [](nb::handle, IdeClient &c) {
        c.send_lock = qn::import("threading").attr("Lock")();
    })
        .def_prop_ro("connected", &IdeClient::connected)
        .def("run", &IdeClient::run)
        .def("launch", [](nb::handle self) { nb::inst_ptr<IdeClient>(self)->launch(self); })
        .def("send_event", &IdeClient::send_event, nb::arg("event").none())
        .def("reinitialize", [](IdeClient &) {});
}
