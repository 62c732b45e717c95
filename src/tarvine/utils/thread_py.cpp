// quillon.tarvine.utils.thread: the Python face of the runtime's threads.
#include "tarvine/utils/thread.hpp"

#include "module_names.hpp"
#include "qn/module.hpp"
#include "qn/pyclass.hpp"
#include "qn/record.hpp"
#include "qn/values.hpp"
#include "seams.hpp"

QUILLON_MODULE_INIT(tarvine, utils_thread) {
    using namespace quillon::tarvine::utils::thread;
    qn::mark_runtime(m);
    nb::object thread_cls = qn::import("threading").attr("Thread");
    m.attr("Thread") = thread_cls;
    m.attr("consts") = quillon::seams::own_module(quillon::modules::tarvine_consts);
    m.attr("retry") = quillon::seams::reexported(quillon::modules::tarvine_helpers, "retry");
    init(thread_cls);

    namespace rec = qn::record;
    rec::Built threads = rec::build(m, quillon::modules::tarvine_utils_thread, {
        rec::plain("RuntimeThreadBase", {rec::Base(thread_cls)}),
        // The IDE's debugger neither traces the runtime's threads nor suspends
        // them with the program's: a reload under the debugger costs what it
        // costs without, and a held program is still reloaded.
        rec::plain("RuntimeThread", {"RuntimeThreadBase"},
                   {rec::attribute("pydev_do_not_trace", nb::bool_(true)),
                    rec::method("__init__", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                        runtime_thread_init(self, args, kwargs);
                    }),
                    rec::method("start", [](nb::handle self) { runtime_thread_start(self); })}),
    });
    set_runtime_thread_class(threads.at("RuntimeThread"));

    m.def("thread_name", [](nb::handle name) { return thread_name(name); }, nb::arg("name").none());
    m.def("is_runtime_thread", [](nb::handle t) { return is_runtime_thread(t); }, nb::arg("thread").none());
    m.def("pydevd_id_of", &pydevd_id_of, nb::arg("thread").none());
    m.def("has_pydevd_id", [](nb::handle thread) { return wait_for_pydevd_id(thread); },
          nb::arg("thread").none());
    qn::set_all(m, {"thread_name", "RuntimeThread", "RuntimeThreadBase"});
}
