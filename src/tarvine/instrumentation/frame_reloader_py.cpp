#include "tarvine/instrumentation/frame_reloader.hpp"

#include "module_names.hpp"
#include "tarvine/builtin_hooks.hpp"
#include "tarvine/instrumentation/frame_hooks.hpp"
#include "tarvine/log_manager.hpp"

#include "seams.hpp"

#include "qn/module.hpp"
#include "qn/threads.hpp"

namespace nb = nanobind;

namespace {

using quillon::tarvine::instrumentation::frame_reloader::FrameHooks;

// `with frame_hooks.ignore_thread(thread):` the thread's escaped exceptions
// pass unheld while the block runs; nested blocks count, and the thread is
// let go however the block ends.
struct IgnoreThread {
    nb::object hooks, thread;
};

} // namespace

QUILLON_MODULE_INIT(tarvine, instrumentation_frame_reloader) {
    using namespace quillon::tarvine;
    using instrumentation::frame_reloader::FrameReloader;
    namespace hooks = builtin_hooks;
    qn::set_all(m, {"FrameReloader", "UpdateFrame", "FrameHooks", "ErrorHandlingMode"});
    qn::mark_runtime(m);
    nb::object logger = quillon::tarvine::log_manager::create(quillon::modules::tarvine_instrumentation_frame_reloader);
    if (PyModule_AddObjectRef(m.ptr(), "logger", logger.ptr()) < 0) throw nb::python_error();
    // The hold loop's pause: the interpreter's own sleep, not a double the
    // program put in its place (the hold would spin), ended by an interrupt
    // or a signal handler's exception as time.sleep is; the runtime's pause
    // when a test replaced that.
    nb::object own_pause = quillon::seams::current_pause();
    nb::object hold_sleep = nb::cpp_function(
        [own_pause] {
            nb::object pause = quillon::seams::current_pause();
            if (pause.is(own_pause)) qn::stoppable_sleep_with(qn::original_time_sleep(), nb::float_(0.1));
            else pause(nb::float_(0.1));
        },
        nb::scope(m), nb::name("hold_sleep"));
    if (PyModule_AddObjectRef(m.ptr(), "hold_sleep", hold_sleep.ptr()) < 0) throw nb::python_error();

    hooks::define(hooks::kGetFrameScope, quillon::seams::reexported(quillon::modules::tarvine_utils_frame, "caller_frame"));
    hooks::define(hooks::kSleep, hold_sleep);
    hooks::define(hooks::kSys, qn::import("sys"));

    instrumentation::frame_reloader::make_frame_hooks(m);
    instrumentation::frame_reloader::bind_frame_hooks(m);

    nb::class_<IgnoreThread>(m, "_IgnoreThread")
        .def("__enter__", [](IgnoreThread &t) { nb::cast<FrameHooks &>(t.hooks).ignore(t.thread, true); })
        .def("__exit__", [](IgnoreThread &t, nb::args) {
            nb::cast<FrameHooks &>(t.hooks).ignore(t.thread, false);
            return false;
        });
    nb::type<FrameHooks>().attr("ignore_thread") = nb::cpp_function(
        [](nb::handle self, nb::handle thread) { return IgnoreThread{nb::borrow(self), nb::borrow(thread)}; },
        nb::is_method(), nb::arg("thread"));

    // UpdateFrame belongs to the action family, which is built for the first
    // reload that needs it.
    m.def("__getattr__", [](nb::handle name) -> nb::object {
        nb::module_ self = quillon::seams::own_module(quillon::modules::tarvine_instrumentation_frame_reloader);
        if (nb::str(name).equal(nb::str("UpdateFrame")))
            return nb::borrow(instrumentation::frame_reloader::update_frame_class());
        if (nb::str(name).equal(nb::str("Frame"))) return quillon::seams::reexported(quillon::modules::tarvine_frames, "Frame");
        nb::object module_name = nb::steal(PyModule_GetNameObject(self.ptr()));
        if (!module_name.is_valid()) throw nb::python_error();
        PyErr_Format(PyExc_AttributeError, "module %R has no attribute %R", module_name.ptr(), name.ptr());
        throw nb::python_error();
    });

    services::bind<FrameReloader>(m, "FrameReloader", [](nb::handle self, FrameReloader &r) {
        nb::object module = quillon::seams::own_module(quillon::modules::tarvine_instrumentation_frame_reloader);
        r.frame_hooks = nb::type<FrameHooks>()(r.core, r.debugger, r.frames);
        instrumentation::frame_reloader::register_frame_hooks(module);
    })
        .def("update_module_frames",
             [](nb::handle self, nb::handle target_module, nb::handle executed_actions) {
                 nb::cast<FrameReloader &>(self).update_module_frames(self, target_module, executed_actions);
             },
             nb::kw_only(), nb::arg("target_module").none(), nb::arg("executed_actions").none())
        .def("get_frame_actions",
             [](nb::handle self, nb::handle actions) {
                 return nb::cast<FrameReloader &>(self).get_frame_actions(self, actions);
             },
             nb::kw_only(), nb::arg("actions").none());
}
