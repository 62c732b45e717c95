// quillon.tarvine.frames: the registry of running instrumented frames.
#include "tarvine/core/links.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

namespace quillon::frames {
// Holds three Python objects by reference and gives them to Python as attributes that can be read
// and replaced; it does no work of its own.
struct FrameManager {
    nb::object debugger, ide, core;
};
} // namespace quillon::frames

using namespace quillon::frames;

QUILLON_MODULE_INIT(tarvine, frames) {
    qn::set_all(m, {"FrameManager"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::core::links::module_logger(m);
    nb::class_<FrameManager>(m, "FrameManager", nb::dynamic_attr())
        .def("__init__", [](FrameManager *self, nb::object debugger, nb::object ide, nb::object core) {
            // nanobind has already allocated the storage, so the object is built in place. The
            // braces fill by position, so the order must match the member declaration.
            new (self) FrameManager{std::move(debugger), std::move(ide), std::move(core)};
        }, nb::kw_only(), nb::arg("debugger").none(), nb::arg("ide").none(), nb::arg("core").none())
        .def_rw("debugger", &FrameManager::debugger)
        .def_rw("ide", &FrameManager::ide)
        .def_rw("core", &FrameManager::core);
}
