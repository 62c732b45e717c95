#include "tarvine/telemetry.hpp"

#include "qn/module.hpp"
#include "tarvine/runtime_config.hpp"

#include <vector>

namespace quillon::tarvine::telemetry {

void Run::send_event(nb::handle event) {
    if (PyList_Append(events.ptr(), event.ptr()) < 0) throw nb::python_error();
    Py_ssize_t limit = nb::cast<Py_ssize_t>(runtime_config::value("log_settings", "max_buffer_capacity"));
    // From the newest back: what fits stays, in its order.
    Py_ssize_t records = 0, others = 0, kept = 0, n = PyList_GET_SIZE(events.ptr());
    std::vector<bool> keep(static_cast<size_t>(n));
    bool newest_log = true, logs_full = false;
    for (Py_ssize_t i = n - 1; i >= 0; --i) {
        nb::handle e = PyList_GET_ITEM(events.ptr(), i); // borrowed
        bool fits;
        if (nb::isinstance<LogEvent>(e)) {
            Py_ssize_t size = PyObject_Length(nb::inst_ptr<LogEvent>(e)->log_records.ptr());
            if (size < 0) throw nb::python_error();
            fits = newest_log || (!logs_full && records + size <= limit);
            if (fits) records += size;
            else logs_full = true;
            newest_log = false;
        } else {
            fits = others < limit;
            if (fits) ++others;
        }
        keep[static_cast<size_t>(i)] = fits;
        kept += fits;
    }
    if (kept == n) return;
    nb::list left;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (keep[static_cast<size_t>(i)]) left.append(nb::handle(PyList_GET_ITEM(events.ptr(), i)));
    if (PyList_SetSlice(events.ptr(), 0, n, left.ptr()) < 0) throw nb::python_error();
}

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
