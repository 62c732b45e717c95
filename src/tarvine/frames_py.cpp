#include "tarvine/frames.hpp"

#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, frames) {
    using namespace quillon::tarvine;
    qn::set_all(m, {"FrameManager"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::tarvine::log_manager::create("quillon.tarvine.frames");
    services::bind<frames::FrameManager>(m, "FrameManager");
}
