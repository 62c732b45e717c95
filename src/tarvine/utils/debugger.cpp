/*
 * Reads a debugger's state off the thread object itself; a thread without additional_info counts
 * as not suspended.
 */
#include "tarvine/utils/debugger.hpp"

#include "qn/module.hpp"

namespace quillon::tarvine::utils::debugger {

bool is_suspended(nb::handle thread) {
    if (!PyObject_HasAttrString(thread.ptr(), "additional_info")) return false;
    nb::object state = thread.attr("additional_info").attr("pydev_state");
    return state.equal(nb::int_(2));
}

} // namespace quillon::tarvine::utils::debugger
