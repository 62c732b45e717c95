// quillon.tarvine.helpers.common: the Python face of the polling helpers.
#include "tarvine/helpers/polling.hpp"

#include "qn/module.hpp"
#include "qn/values.hpp"

QUILLON_MODULE_INIT(tarvine, helpers_common) {
    using namespace quillon::tarvine::helpers::common;
    qn::mark_runtime(m);
    // Runs before the functions are bound, because both polling loops sleep through the module
    // handle that init stores and the _sleep attribute it sets.
    init(m);
    // Some callers spell the timeout keywords on_fail= and
    // raise_on_fail=; both spellings are accepted.
    m.def("retry", [](long tries, nb::handle delay, nb::handle condition, nb::handle on_timeout,
                      nb::handle action, nb::handle raise_timeout, nb::handle on_fail,
                      nb::handle raise_on_fail) {
        // on_timeout wins when both callbacks are passed; on_fail counts only while on_timeout is
        // None.
        nb::handle timeout_cb = !on_timeout.is_none() ? on_timeout : on_fail;
        // Either flag turns raising on, so raise_timeout=False does not cancel raise_on_fail=True.
        bool raise = qn::truthy(raise_timeout) || qn::truthy(raise_on_fail);
        // retry tests its handles for null, not for None, so a None has to become a null handle
        // here or it would be called.
        return retry(tries, delay, condition.is_none() ? nb::handle() : condition,
                     timeout_cb.is_none() ? nb::handle() : timeout_cb,
                     action.is_none() ? nb::handle() : action, raise);
    }, nb::arg("tries").none(), nb::arg("delay").none(), nb::arg("condition").none() = nb::none(),
       nb::arg("on_timeout").none() = nb::none(), nb::arg("action").none() = nb::none(),
       nb::arg("raise_timeout").none() = false, nb::kw_only(), nb::arg("on_fail").none() = nb::none(),
       nb::arg("raise_on_fail").none() = false);
    // With the defaults 2 and 0.25 a condition that stays false is called 8 times before the
    // TimeoutError.
    m.def("wait_for", [](nb::handle condition, nb::handle check_interval, nb::handle timeout,
                         nb::handle raise_on_timeout) {
        return wait_for(condition, check_interval, timeout, qn::truthy(raise_on_timeout));
    }, nb::arg("condition").none(), nb::arg("check_interval").none() = 0.25, nb::arg("timeout").none() = 2,
       nb::arg("raise_on_timeout").none() = true);
    qn::set_all(m, {"retry", "wait_for"});
}
