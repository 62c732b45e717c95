#include "tarvine/ide/main_module.hpp"

#include "module_names.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/utils/thread.hpp"

#include "seams.hpp"

#include "qn/ownership.hpp"
#include "qn/gil.hpp"
#include "qn/module.hpp"

namespace quillon::tarvine::ide::main_module {

namespace {

constexpr const char *kLoopback = "127.0.0.1";

const quillon::tarvine::log_manager::ModuleLogger &logger() {
    return quillon::tarvine::log_manager::module_logger(modules::tarvine_ide_main_module);
}

} // namespace

void IdeClient::launch(nb::handle self) {
    // Without a port there is nothing to connect to: no thread at all keeps
    // start-up short.
    if (port.is_none()) return;
    // Imported here, not on the thread, so the connection never waits on the
    // import lock the program's own start-up imports hold. The host's codec
    // too: getaddrinfo imports it on first use, and a codec whose import
    // fails on a thread is an "unknown encoding".
    qn::ensure_imported("socket");
    qn::ensure_imported("encodings.idna");
    thread = quillon::utils::thread::runtime_thread_class()(nb::arg("target") = qn::method_of(self, "run"),
                                                            nb::arg("name") = "ide");
    thread.attr("start")();
}

void IdeClient::run() {
    if (port.is_none()) return;
    try {
        sock = qn::import("socket").attr("create_connection")(nb::make_tuple(kLoopback, port));
    } catch (nb::python_error &e) {
        // An IDE that went away is no error of the program's.
        if (!e.matches(PyExc_OSError)) throw;
        logger().warning(nb::str("Could not connect to the IDE on port {}").format(port));
    }
}

void IdeClient::send_event(nb::handle event) {
    nb::object to_wire = nb::getattr(event, "to_wire", nb::none());
    nb::object wire = to_wire.is_none() ? nb::none() : to_wire();
    nb::object name = nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(event.ptr()))), "__name__");
    if (wire.is_none()) {
        logger().debug(nb::str("Event {} has no wire form").format(name));
        return;
    }
    quillon::seams::test_harness().attr("record_message")(wire);
    nb::object link = sock;
    if (link.is_none()) {
        logger().debug(nb::str("Dropped event {}: IDE not connected").format(name));
        return;
    }
    nb::object text = qn::import("json").attr("dumps")(
        wire, nb::arg("default") = nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    nb::object line = (nb::str(text) + nb::str("\n")).attr("encode")("utf-8");
    try {
        qn::PyLockGuard held(send_lock);
        link.attr("sendall")(line);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        // The IDE closed the link: later events are dropped, not raised.
        sock = nb::none();
        logger().warning(nb::str("Lost the connection to the IDE while sending {}").format(name));
    }
}

} // namespace quillon::tarvine::ide::main_module

namespace quillon::tarvine::ide::main_module {
void send_event(nb::handle ide, nb::handle event) {
    services::Peer<IdeClient> peer;
    peer.set(nb::borrow(ide));
    if (peer.typed) peer.typed->send_event(event);
    else ide.attr("send_event")(event);
}
} // namespace quillon::tarvine::ide::main_module
