// quillon.tarvine.ide.main_module: the client of the IDE plugin. It connects
// only when the IDE gave a port, and only to the loopback address; commands
// from the IDE are not served yet.
#include "tarvine/core/links.hpp"

#include "qn/module.hpp"
#include "qn/pyattr.hpp"

namespace nb = nanobind;
using quillon::core::links::truthy;

namespace quillon::ide::main_module {

constexpr const char *kLoopback = "127.0.0.1";

struct IdeClient {
    nb::object core, port;
    nb::object sock = nb::none();
    nb::object send_lock;
    nb::object thread = nb::none();
};

void run(nb::handle self) {
    IdeClient &c = nb::cast<IdeClient &>(self);
    if (c.port.is_none()) return;
    nb::object sock = qn::call_at_use("socket", "create_connection", nb::make_tuple(kLoopback, c.port));
    c.sock = sock;
}

void send_event(nb::handle self, nb::handle event) {
    IdeClient &c = nb::cast<IdeClient &>(self);
    nb::object logger = qn::attr_at_use("quillon.tarvine.ide.main_module", "logger");
    nb::object to_wire = nb::getattr(event, "to_wire", nb::none());
    nb::object wire = to_wire.is_none() ? nb::none() : to_wire();
    nb::object name = nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(event.ptr()))), "__name__");
    if (wire.is_none()) {
        logger.attr("debug")(nb::str("Event {} has no wire form").format(name));
        return;
    }
    qn::attr_at_use("quillon.tarvine.test_harness", "test_harness").attr("record_message")(wire);
    nb::object sock = c.sock;
    if (sock.is_none()) {
        logger.attr("debug")(nb::str("Dropped event {}: IDE not connected").format(name));
        return;
    }
    nb::bytes line = nb::borrow<nb::bytes>(
        (nb::str(qn::call_at_use("json", "dumps", wire, nb::arg("default").none() = nb::handle(
                                                            reinterpret_cast<PyObject *>(&PyUnicode_Type))))
         + nb::str("\n")).attr("encode")("utf-8"));
    nb::object lock = c.send_lock;
    lock.attr("acquire")();
    try {
        sock.attr("sendall")(line);
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
}

} // namespace quillon::ide::main_module

using namespace quillon::ide::main_module;

QUILLON_MODULE_INIT(tarvine, ide_main_module) {
    qn::set_all(m, {"IdeClient"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::core::links::module_logger(m);
    nb::class_<IdeClient>(m, "IdeClient", nb::dynamic_attr())
        .def("__init__", [](IdeClient *self, nb::object core, nb::object port) {
            new (self) IdeClient{std::move(core), std::move(port)};
            self->send_lock = qn::call_at_use("threading", "Lock");
        }, nb::kw_only(), nb::arg("core").none(), nb::arg("port").none() = nb::none())
        .def_rw("core", &IdeClient::core)
        .def_rw("port", &IdeClient::port)
        .def_rw("sock", &IdeClient::sock)
        .def_rw("thread", &IdeClient::thread)
        .def_prop_ro("connected", [](IdeClient &c) { return !c.sock.is_none(); })
        .def("run", [](nb::handle self) { run(self); })
        .def("launch", [](nb::handle self) {
            nb::cast<IdeClient &>(self).thread =
                quillon::core::links::start_runtime_thread(self.attr("run"), "ide");
        })
        .def("send_event", [](nb::handle self, nb::handle event) { send_event(self, event); },
             nb::arg("event").none())
        .def("reinitialize", [](nb::handle) {});
}
