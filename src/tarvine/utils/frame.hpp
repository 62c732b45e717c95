// quillon.tarvine.utils.frame: walks over frames and the tests that tell
// debugger, runtime and bootstrap frames from user frames.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::utils::frame {

namespace nb = nanobind;

bool is_pydev_frame(PyFrameObject *frame);
bool is_runtime_frame(PyFrameObject *frame);
bool is_bootstrap_code(PyFrameObject *frame);

// A lazy iterator over `frame` and its callers with the given filters.
nb::object iter_frames(nb::handle frame, bool skip_pydev = true, bool skip_bootstrap = true,
                       bool skip_runtime = true);

} // namespace quillon::tarvine::utils::frame

// The older spelling, for callers not moved to quillon::tarvine yet.
namespace quillon {
namespace utils = tarvine::utils;
}
