#include "tarvine/telemetry.hpp"

#include "qn/module.hpp"

namespace quillon::tarvine::telemetry {

void send_event(nb::handle run, nb::handle event) {
    services::Peer<Run> peer;
    peer.set(nb::borrow(run));
    if (peer.typed) peer.typed->send_event(event);
    else run.attr("send_event")(event);
}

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

} // namespace quillon::tarvine::telemetry
