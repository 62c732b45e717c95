#include "tarvine/patcher.hpp"

#include "module_names.hpp"
#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, patcher) {
    using namespace quillon::tarvine;
    using patcher::Patcher;
    namespace log_manager = quillon::tarvine::log_manager;
    services::bind_module<Patcher>(m, "Patcher", [](nb::handle, Patcher &) {
        log_manager::module_logger(quillon::modules::tarvine_patcher).info(nb::str("Created Patcher"));
    })
        .def("reload", &Patcher::reload, nb::arg("path").none())
        .def("rollback", &Patcher::rollback);
}
