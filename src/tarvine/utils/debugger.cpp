#include "tarvine/utils/debugger.hpp"

#include "qn/module.hpp"

namespace quillon::utils::debugger {

bool is_suspended(nb::handle thread) {
    if (!PyObject_HasAttrString(thread.ptr(), "additional_info")) return false;
    nb::object state = thread.attr("additional_info").attr("pydev_state");
    return state.equal(nb::int_(2));
}

} // namespace quillon::utils::debugger

QUILLON_MODULE_INIT(tarvine, utils_debugger) {
    using namespace quillon::utils::debugger;
    qn::mark_runtime(m);
    m.def("is_suspended", [](nb::handle t) { return quillon::utils::debugger::is_suspended(t); },
          nb::arg("thread").none());
}
