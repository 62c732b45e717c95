// quillon.tarvine.instrumentation.frame_reloader: turns reload actions into
// frame updates on threads suspended in the debugger. With no debugger there
// is no such thread, so no frame update is ever made yet.
#pragma once

#include "tarvine/services.hpp"

namespace quillon::tarvine::instrumentation::frame_reloader {

namespace nb = nanobind;

struct FrameReloader {
    nb::object core, frames, debugger;

    // Appends one frame update per suspended module-level frame (none yet).
    void update_module_frames(nb::handle /*target_module*/, nb::handle /*executed_actions*/) {}
};

} // namespace quillon::tarvine::instrumentation::frame_reloader

QUILLON_SERVICE_MEMBERS(quillon::tarvine::instrumentation::frame_reloader::FrameReloader) = {
    {"core", &instrumentation::frame_reloader::FrameReloader::core, Init::positional},
    {"frames", &instrumentation::frame_reloader::FrameReloader::frames, Init::keyword},
    {"debugger", &instrumentation::frame_reloader::FrameReloader::debugger, Init::keyword},
};
