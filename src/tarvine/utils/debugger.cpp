#include "tarvine/utils/debugger.hpp"

#include "qn/module.hpp"

namespace quillon::tarvine::utils::debugger {

bool is_suspended(nb::handle thread) {
    if (!PyObject_HasAttrString(thread.ptr(), "additional_info")) return false;
    nb::object state = thread.attr("additional_info").attr("pydev_state");
    return state.equal(nb::int_(2));
}

} // namespace quillon::tarvine::utils::debugger

QUILLON_MODULE_INIT(tarvine, utils_debugger) {
    using namespace quillon::tarvine::utils::debugger;
    qn::mark_runtime(m);
    m.def("is_suspended", [](nb::handle t) { return quillon::tarvine::utils::debugger::is_suspended(t); },
          nb::arg("thread").none());
}
