// quillon.fast.fork_hook: keeps the runtime working in forked processes.
// Nothing needs re-initialising after a fork yet.
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(fast, fork_hook) {
    qn::set_all(m, {"install_fork_hook"});
    qn::mark_runtime(m);
    m.attr("installed_for") = nb::none();
    m.def("install_fork_hook", [m](nb::handle core) { nb::setattr(m, "installed_for", core); },
          nb::arg("core").none());
}
