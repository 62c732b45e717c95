#include "tarvine/helpers/polling.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/pyattr.hpp"
#include "qn/threads.hpp"
#include "qn/values.hpp"

namespace quillon::tarvine::helpers::common {

namespace {

// The module object; `_sleep` (time.sleep as it was at import) is read from
// it on each sleep, so tests can count sleeps without waiting.
nb::handle g_module; // kept for the life of the process (set by the face)

void sleep_for(nb::handle seconds) { qn::stoppable_sleep_with(g_module.attr("_sleep"), seconds); }

[[noreturn]] void raise_timeout_error() {
    qn::raise<qn::TimeoutError>("Timeout waiting for condition");
}

} // namespace

void init(nb::handle module) {
    g_module = nb::borrow(module).release();
    module.attr("_sleep") = qn::import("time").attr("sleep");
}

nb::object retry(long tries, nb::handle delay, nb::handle condition, nb::handle on_timeout,
                 nb::handle action, bool raise_timeout) {
    qn::RuntimeScope inside;
    nb::object result = nb::none();
    for (long i = 0; i < tries; ++i) {
        try {
            if (action) action();
            result = condition ? nb::borrow(condition()) : nb::borrow(Py_True);
        } catch (nb::python_error &e) {
            // Interrupts and exits always go through; only errors count as a
            // failed check.
            if (!qn::is_exception(e) || i == tries - 1) throw;
            sleep_for(delay);
            continue;
        }
        int truth = PyObject_IsTrue(result.ptr());
        if (truth < 0) throw nb::python_error();
        if (truth) return result;
        sleep_for(delay);
    }
    if (on_timeout) on_timeout();
    if (raise_timeout) raise_timeout_error();
    return result;
}

bool wait_for(nb::handle condition, nb::handle check_interval, nb::handle timeout,
              bool raise_on_timeout) {
    qn::RuntimeScope inside;
    nb::object left = nb::borrow(timeout);
    nb::object zero = nb::float_(0.0);
    // Python arithmetic on purpose: the number of checks follows from
    // repeated float subtraction.
    while (left > zero) {
        nb::object value = nb::borrow(condition());
        int truth = PyObject_IsTrue(value.ptr());
        if (truth < 0) throw nb::python_error();
        if (truth) return true;
        left = left - nb::borrow(check_interval);
        sleep_for(check_interval);
    }
    if (!raise_on_timeout) return false;
    raise_timeout_error();
}

} // namespace quillon::tarvine::helpers::common
