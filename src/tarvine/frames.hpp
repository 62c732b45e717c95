// quillon.tarvine.frames: the registry of running instrumented frames.
#pragma once

#include "tarvine/services.hpp"

namespace quillon::tarvine::frames {

namespace nb = nanobind;

struct FrameManager {
    nb::object debugger, ide, core;
};

} // namespace quillon::tarvine::frames

QUILLON_SERVICE_MEMBERS(quillon::tarvine::frames::FrameManager) = {
    {"debugger", &frames::FrameManager::debugger, Init::keyword},
    {"ide", &frames::FrameManager::ide, Init::keyword},
    {"core", &frames::FrameManager::core, Init::keyword},
};
