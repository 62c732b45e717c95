// The buffering handler: records kept until a warning or a full buffer,
// then handed to the usage service once a Core exists.
#include "tarvine/log_manager_shared.hpp"
#include "tarvine/sanitizing.hpp"

#include "qn/pylib.hpp"
#include "qn/exceptions.hpp"
#include "qn/gil.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/values.hpp"
#include "seams.hpp"
#include "tarvine/runtime_config.hpp"
#include "tarvine/stdlib/package.hpp"

namespace quillon::tarvine::log_manager {

namespace rc = quillon::tarvine::runtime_config;

namespace {

bool has_core() {
    try {
        return qn::truthy(seams::core_state().attr(qn::name<"has_core">())());
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        return false; // no Core accessor yet: no Core
    }
}

// Until a Core exists nothing takes the records: keep only the latest ones,
// so a process that never builds a Core does not grow without bound.
constexpr Py_ssize_t kKeptBeforeCore = 500;

} // namespace

namespace handlers {

nb::object buffer_handle(nb::handle self, nb::handle record) {
    if (!empty_list_attr(self, qn::name<"filters">())) {
        nb::object rv = self.attr(qn::name<"filter">())(record);
        if (!qn::truthy(rv)) return rv;
    }
    qn::PyLockGuard hold(self.attr(qn::name<"lock">()));
    buffer_emit(self, record);
    return nb::borrow(Py_True);
}
void buffer_init(nb::handle self) {
    nb::object cap = rc::value("log_settings", "buffer_capacity");
    stdlib::logging_handlers().attr(qn::name<"BufferingHandler">()).attr(qn::name<"__init__">())(self, cap);
    self.attr(qn::name<"flush_level">()) = WARNING;
    self.attr(qn::name<"sink">()) = nb::borrow(g_classes.remote_log_sink)();
    self.attr(qn::name<"flush_lock">()) = qn::threading::make_rlock();
}

bool should_flush(nb::handle self, nb::handle record) {
    if (nb::len(nb::object(self.attr(qn::name<"buffer">()))) >= nb::cast<size_t>(self.attr(qn::name<"capacity">()))) return true;
    return bool(record.attr(qn::name<"levelno">()) >= self.attr(qn::name<"flush_level">()));
}

void buffer_emit(nb::handle self, nb::handle record) {
    nb::object buffer = self.attr(qn::name<"buffer">());
    if (PyList_CheckExact(buffer.ptr())) {
        if (PyList_Append(buffer.ptr(), record.ptr()) < 0) throw nb::python_error();
    } else {
        buffer.attr(qn::name<"append">())(record);
    }
    bool flush_now = exact(self, g_classes.buffering) ? should_flush(self, record)
                                                      : qn::truthy(self.attr(qn::name<"shouldFlush">())(record));
    if (flush_now) self.attr(qn::name<"flush">())();
}

void buffer_flush(nb::handle self) {
    if (!has_core()) {
        nb::object buffer = self.attr(qn::name<"buffer">());
        if (PyList_Check(buffer.ptr()) && PyList_GET_SIZE(buffer.ptr()) > kKeptBeforeCore &&
            PyList_SetSlice(buffer.ptr(), 0, PyList_GET_SIZE(buffer.ptr()) - kKeptBeforeCore, nullptr) < 0)
            throw nb::python_error();
        return;
    }
    // The handler's own lock first, then flush_lock: the order of the append road.
    qn::PyLockGuard handler_lock(self.attr(qn::name<"lock">()));
    qn::PyLockGuard flush_lock(self.attr(qn::name<"flush_lock">()));
    nb::object max = rc::value("log_settings", "max_buffer_capacity");
    nb::object cap = self.attr(qn::name<"capacity">());
    if (cap < max) self.attr(qn::name<"capacity">()) = cap + nb::int_(5);
    try {
        nb::object buffer = self.attr(qn::name<"buffer">());
        nb::object records = nb::list(buffer);
        if (PyList_Check(buffer.ptr())) PyList_SetSlice(buffer.ptr(), 0, PyList_GET_SIZE(records.ptr()), nullptr);
        else buffer.attr(qn::name<"clear">())();
        self.attr(qn::name<"sink">())(records);
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        // The batch is dropped; logging goes on.
    }
}

void sink(nb::handle log_records) {
    // The records of one flush share the texts they hold (both summaries of
    // a change detection): each is sanitised once.
    sanitizing::TextBatch batch;
    nb::list records;
    for (nb::handle r : log_records) records.append(sanitized_record(r));
    nb::object event = seams::log_event(records);
    seams::core_state().attr(qn::name<"core">()).attr(qn::name<"user">()).attr(qn::name<"run">()).attr(qn::name<"send_event">())(event);
}

} // namespace handlers

} // namespace quillon::tarvine::log_manager
