#include "tarvine/instrumentation/frame_reloader.hpp"

#include "module_names.hpp"
#include "tarvine/builtin_hooks.hpp"
#include "tarvine/log_manager.hpp"

#include "seams.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, instrumentation_frame_reloader) {
    using namespace quillon::tarvine;
    using instrumentation::frame_reloader::FrameReloader;
    namespace hooks = builtin_hooks;
    qn::set_all(m, {"FrameReloader"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::tarvine::log_manager::create(quillon::modules::tarvine_instrumentation_frame_reloader);
    m.def("hold_sleep", [] { quillon::seams::pause(nb::float_(0.1)); });

    hooks::define(hooks::kGetFrameScope, qn::import(quillon::modules::tarvine_utils_frame).attr("caller_frame"));
    hooks::define(hooks::kSleep, m.attr("hold_sleep"));
    hooks::define(hooks::kSys, qn::import("sys"));

    instrumentation::frame_reloader::make_frame_hooks(m);
    services::bind<FrameReloader>(m, "FrameReloader", [](nb::handle, FrameReloader &) {
        instrumentation::frame_reloader::register_frame_hooks(
            qn::import(quillon::modules::tarvine_instrumentation_frame_reloader));
    })
        .def("update_module_frames", &FrameReloader::update_module_frames, nb::kw_only(),
             nb::arg("target_module").none(), nb::arg("executed_actions").none())
        .def("get_frame_actions", [](FrameReloader &, nb::handle) { return nb::list(); }, nb::kw_only(),
             nb::arg("actions").none());
}
