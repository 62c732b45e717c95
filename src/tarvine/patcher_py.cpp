/*
 * Exposes Patcher and its reload steps to Python. Of the two patch_file overloads the one with a
 * single argument is bound, so a direct call records into executed_actions.
 */
#include "tarvine/patcher.hpp"

#include "module_names.hpp"
#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, patcher) {
    using namespace quillon::tarvine;
    using patcher::Patcher;
    namespace log_manager = quillon::tarvine::log_manager;
    qn::mark_runtime(m);
    services::bind_module<Patcher>(m, "Patcher", [](nb::handle, Patcher &p) {
        // Makes file_locks, which is None until then: reload could not look up a lock without it.
        p.post_init();
        log_manager::module_logger(quillon::modules::tarvine_patcher).info(nb::str("Creating Patcher"));
    })
        .def("reload", &Patcher::reload, nb::arg("file_path").none())
        .def("reload_queued", &Patcher::reload_queued, nb::arg("file_path").none())
        .def("patch_file", nb::overload_cast<nb::handle>(&Patcher::patch_file), nb::arg("path").none())
        .def("reset", &Patcher::reset)
        .def("rollback", &Patcher::rollback)
        .def("release", &Patcher::release);
}
