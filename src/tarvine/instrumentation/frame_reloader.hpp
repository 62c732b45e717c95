// quillon.tarvine.instrumentation.frame_reloader: turns reload actions into
// frame updates on threads suspended in the debugger. With no debugger there
// is no such thread, so no frame update is ever made yet.
#pragma once

#include "tarvine/services.hpp"

namespace quillon::tarvine::instrumentation::frame_reloader {

namespace nb = nanobind;

struct FrameReloader {
    nb::object core, frames, debugger;
    nb::object frame_hooks = nb::none();

    // One UpdateFrame per suspended thread whose frame (or a caller on its
    // chain) runs a function the actions changed, or whose held exception
    // came from a changed function; clears those actions' `enabled`.
    nb::object get_frame_actions(nb::handle self, nb::handle actions);
    // Restarts the suspended module-level frames of the saved file, and
    // appends each restart done to `executed_actions`.
    void update_module_frames(nb::handle self, nb::handle target_module, nb::handle executed_actions);
};

// The frame hooks of instrumented code (frame_reloader_hooks.cpp): made with
// the module, registered in the injected namespace once a frame reloader
// exists, since only then is code instrumented.
void make_frame_hooks(nb::module_ &m);
void register_frame_hooks(nb::handle module);

// UpdateFrame, a record of the action family: made on its first use (the
// family is built for the first reload that needs it), kept by the module.
nb::handle update_frame_class();

} // namespace quillon::tarvine::instrumentation::frame_reloader

QUILLON_SERVICE_MEMBERS(quillon::tarvine::instrumentation::frame_reloader::FrameReloader) = {
    {"core", &instrumentation::frame_reloader::FrameReloader::core, Init::positional},
    {"frames", &instrumentation::frame_reloader::FrameReloader::frames, Init::keyword},
    {"debugger", &instrumentation::frame_reloader::FrameReloader::debugger, Init::keyword},
    {"frame_hooks", &instrumentation::frame_reloader::FrameReloader::frame_hooks},
};
