#include "tarvine/frames.hpp"

#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, frames) {
    using namespace quillon::tarvine;
    services::bind_module<frames::FrameManager>(m, "FrameManager");
}
