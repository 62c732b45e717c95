// quillon.tarvine.utils.frame: walks over frames and the tests that tell
// debugger, runtime and bootstrap frames from user frames.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::utils::frame {

namespace nb = nanobind;

bool is_pydev_frame(PyFrameObject *frame);
bool is_runtime_frame(PyFrameObject *frame);
bool is_bootstrap_code(PyFrameObject *frame);

// Lazy: f_back is read only when the consumer asks for the next frame.
struct FrameIter {
    nb::object current; // a frame or None
    bool advance = false;
    bool skip_pydev, skip_bootstrap, skip_runtime;

    bool skipped(PyFrameObject *f) const;
    nb::object next();
};

// A lazy iterator over `frame` and its callers with the given filters.
nb::object iter_frames(nb::handle frame, bool skip_pydev = true, bool skip_bootstrap = true,
                       bool skip_runtime = true);

// `frame` as a frame object; TypeError for anything else.
PyFrameObject *need_frame(nb::handle frame);
nb::str code_name(PyFrameObject *f);
nb::str code_file(PyFrameObject *f);

// The main thread's current frame.
nb::object main_thread_frame();
// The main thread's frame running the module file `module_path`, or None.
nb::object find_module_frame(nb::handle module_path);
// The names visible from `start_frame` up to the frame of `frame_name`.
nb::dict collect_namespace(nb::handle start_frame, nb::handle frame_name);
// The thread whose stack holds `frame`; RuntimeError when none does.
nb::object thread_of_frame(nb::handle frame);
// pydevd's do_wait_suspend frame.
bool is_pydevd_suspend_frame(nb::handle frame);

// The module, whose sanitizer is read at use; set by the face.
void set_module(nb::handle module);

} // namespace quillon::tarvine::utils::frame
