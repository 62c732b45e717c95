// quillon.tarvine.utils.frame: the Python face of the frame walks.
#include "tarvine/utils/frame.hpp"

#include "module_names.hpp"
#include "qn/compat.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "qn/values.hpp"
#include "tarvine/utils/common.hpp"
#include "seams.hpp"

// Exposes the frame walks to Python and sets up what they rely on: the module handle, its
// sanitizer attribute and the FrameIter class.
QUILLON_MODULE_INIT(tarvine, utils_frame) {
    using namespace quillon::tarvine::utils::frame;
    set_module(m);
    qn::mark_runtime(m);
    // thread_of_frame reads this attribute from the module when it words its error, so replacing
    // it on the module changes that message.
    m.attr("sanitizer") = quillon::seams::sanitizer();
    // The C++ functions import threading and sys again at each use; with both loaded here, those
    // imports normally just find the loaded module.
    qn::import("threading");
    qn::import("sys");

    // A walk started in a frame that keeps it (a local) points back to it.
    nb::class_<FrameIter>(m, "_FrameWalk", qn::gc_slots<FrameIter, &FrameIter::current>())
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &FrameIter::next);

    // The flags come in as plain objects and are judged by truth value, so callers may pass None
    // or 0 for false.
    m.def("iter_frames", [](nb::handle frame, nb::handle skip_pydev, nb::handle skip_bootstrap, nb::handle skip_runtime) {
        return iter_frames(frame, qn::truthy(skip_pydev), qn::truthy(skip_bootstrap), qn::truthy(skip_runtime));
    }, nb::arg("frame").none(), nb::arg("skip_pydev_frames").none() = true, nb::arg("skip_bootstrap_frames").none() = true,
       nb::arg("skip_runtime_frames").none() = true);
    m.def("main_thread_frame", &main_thread_frame);
    m.def("find_module_frame", &find_module_frame, nb::arg("module_path").none());
    m.def("is_pydevd_suspend_frame", &is_pydevd_suspend_frame, nb::arg("frame").none());
    // None is accepted as an argument only so that it reaches need_frame, which answers with its
    // own TypeError; the other frame tests do the same.
    m.def("is_pydev_frame", [](nb::handle frame) { return is_pydev_frame(need_frame(frame)); },
          nb::arg("frame").none());
    // Unlike is_pydev_frame, this hands the file name to is_pydev_path instead of testing the
    // path's kind bits.
    m.def("is_pydev_code_frame", [](nb::handle frame) {
        return quillon::tarvine::utils::common::is_pydev_path(code_file(need_frame(frame)));
    }, nb::arg("frame").none());
    m.def("is_runtime_frame", [](nb::handle frame) { return is_runtime_frame(need_frame(frame)); },
          nb::arg("frame").none());
    m.def("is_bootstrap_code", [](nb::handle frame) { return is_bootstrap_code(need_frame(frame)); },
          nb::arg("frame").none());
    // The check comes first so that only a real frame reaches the compat call.
    m.def("locals_to_fast", [](nb::handle frame) {
        need_frame(frame);
        qn::compat::locals_to_fast(frame);
    }, nb::arg("frame").none());
    m.def("collect_namespace", &collect_namespace, nb::arg("start_frame").none(), nb::arg("frame_name").none());
    // Returns the merged dict of names from collect_namespace, not a frame: the walk starts at the
    // Python code making this call and runs out to the frame called frame_name.
    m.def("caller_frame", [](nb::handle frame_name) {
        // C++ pushes no frame: the current frame is the caller's.
        return collect_namespace(qn::compat::current_frame(), frame_name);
    }, nb::arg("frame_name").none());
    m.def("thread_of_frame", &thread_of_frame, nb::arg("frame").none());
    qn::set_all(m, {"iter_frames", "main_thread_frame", "is_pydevd_suspend_frame", "is_pydev_frame",
                    "locals_to_fast"});
}
