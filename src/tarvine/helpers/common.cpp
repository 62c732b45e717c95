#include "tarvine/helpers/common.hpp"

#include "qn/errors.hpp"
#include "qn/module.hpp"
#include "qn/pyattr.hpp"
#include "qn/threads.hpp"
#include "qn/values.hpp"

namespace quillon::tarvine::helpers::common {

namespace {

// The module object; `_sleep` (time.sleep as it was at import) is read from
// it on each sleep, so tests can count sleeps without waiting.
nb::handle g_module; // kept for the life of the process

void sleep_for(nb::handle seconds) { qn::stoppable_sleep_with(g_module.attr("_sleep"), seconds); }

[[noreturn]] void raise_timeout_error() {
    qn::raise<qn::TimeoutError>("Timeout waiting for condition");
}

} // namespace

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

QUILLON_MODULE_INIT(tarvine, helpers_common) {
    using namespace quillon::tarvine::helpers::common;
    g_module = nb::borrow(m).release();
    qn::mark_runtime(m);
    m.attr("_sleep") = qn::import("time").attr("sleep");
    // Some callers spell the timeout keywords on_fail= and
    // raise_on_fail=; both spellings are accepted.
    m.def("retry", [](long tries, nb::handle delay, nb::handle condition, nb::handle on_timeout,
                      nb::handle action, nb::handle raise_timeout, nb::handle on_fail,
                      nb::handle raise_on_fail) {
        nb::handle timeout_cb = !on_timeout.is_none() ? on_timeout : on_fail;
        bool raise = qn::truthy(raise_timeout) || qn::truthy(raise_on_fail);
        return retry(tries, delay, condition.is_none() ? nb::handle() : condition,
                     timeout_cb.is_none() ? nb::handle() : timeout_cb,
                     action.is_none() ? nb::handle() : action, raise);
    }, nb::arg("tries").none(), nb::arg("delay").none(), nb::arg("condition").none() = nb::none(),
       nb::arg("on_timeout").none() = nb::none(), nb::arg("action").none() = nb::none(),
       nb::arg("raise_timeout").none() = false, nb::kw_only(), nb::arg("on_fail").none() = nb::none(),
       nb::arg("raise_on_fail").none() = false);
    m.def("wait_for", [](nb::handle condition, nb::handle check_interval, nb::handle timeout,
                         nb::handle raise_on_timeout) {
        return wait_for(condition, check_interval, timeout, qn::truthy(raise_on_timeout));
    }, nb::arg("condition").none(), nb::arg("check_interval").none() = 0.25, nb::arg("timeout").none() = 2,
       nb::arg("raise_on_timeout").none() = true);
    qn::set_all(m, {"retry", "wait_for"});
}
