// quillon.tarvine.instrumentation.frame_reloader: turns reload actions into
// frame updates on threads suspended in the debugger. With no debugger there
// is no such thread, so no frame update is ever made yet.
#include "tarvine/core/builtin_hooks.hpp"
#include "tarvine/core/links.hpp"

#include "qn/module.hpp"
#include "qn/pyattr.hpp"

namespace nb = nanobind;
namespace hooks = quillon::core::builtin_hooks;

namespace quillon::instrumentation::frame_reloader {

struct FrameReloader {
    nb::object core, frames, debugger;
};

nb::object caller_frame_hook() {
    try {
        return qn::attr_at_use("quillon.tarvine.utils.frame", "caller_frame");
    } catch (nb::python_error &e) {
        // TODO(merge): import at load once the frame utilities have landed.
        if (!e.matches(PyExc_ImportError)) throw;
        return nb::none();
    }
}

} // namespace quillon::instrumentation::frame_reloader

using namespace quillon::instrumentation::frame_reloader;

QUILLON_MODULE_INIT(tarvine, frame_reloader) {
    qn::set_all(m, {"FrameReloader"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::core::links::module_logger(m);
    m.def("hold_sleep", [] { qn::call_at_use(quillon::core::links::kUtilsCommon, "pause", 0.1); });

    nb::object caller_frame = caller_frame_hook();
    if (!caller_frame.is_none()) hooks::define(hooks::kGetFrameScope, caller_frame);
    hooks::define(hooks::kSleep, m.attr("hold_sleep"));
    hooks::define(hooks::kSys, qn::import("sys"));

    nb::class_<FrameReloader>(m, "FrameReloader", nb::dynamic_attr())
        .def("__init__", [](FrameReloader *self, nb::object core, nb::object frames, nb::object debugger) {
            new (self) FrameReloader{std::move(core), std::move(frames), std::move(debugger)};
        }, nb::arg("core").none(), nb::kw_only(), nb::arg("frames").none(), nb::arg("debugger").none())
        .def_rw("core", &FrameReloader::core)
        .def_rw("frames", &FrameReloader::frames)
        .def_rw("debugger", &FrameReloader::debugger)
        .def("update_module_frames", [](FrameReloader &, nb::handle, nb::handle) {},
             nb::kw_only(), nb::arg("target_module").none(), nb::arg("executed_actions").none())
        .def("get_frame_actions", [](FrameReloader &, nb::handle) { return nb::list(); },
             nb::kw_only(), nb::arg("actions").none());
}
