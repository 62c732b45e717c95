#include "tarvine/utils/thread.hpp"

#include "qn/context.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"
#include "qn/pyattr.hpp"
#include "qn/pyclass.hpp"
#include "qn/threads.hpp"
#include "tarvine/helpers/polling.hpp"

namespace quillon::tarvine::utils::thread {

namespace {

nb::handle g_runtime_thread; // kept for the life of the process
nb::handle g_thread_init; // kept for the life of the process

using qn::format_text;

// Waits up to 10 x 0.01 s for pydevd to name the thread. Without pydevd in
// the process nobody will, so the wait would only cost time.
bool wait_for_pydevd_id(nb::handle thread) {
    if (PyObject_HasAttrString(thread.ptr(), "__pydevd_id__")) return true;
    PyObject *pydevd = PyImport_GetModule(nb::str("pydevd").ptr());
    if (!pydevd) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    Py_DECREF(pydevd);
    nb::object check = nb::cpp_function([thread = nb::borrow(thread)] {
        return PyObject_HasAttrString(thread.ptr(), "__pydevd_id__") == 1;
    });
    helpers::common::retry(10, nb::float_(0.01), check);
    return PyObject_HasAttrString(thread.ptr(), "__pydevd_id__") == 1;
}

// The body of every runtime thread: `target(*args)` under the error guard,
// inside runtime code for the exit hook. A module-level function holding no
// Python objects of its own, so that the thread dropping its target at the
// end releases nothing from C++ frames.
void run_guarded(nb::handle target, nb::args args) {
    // Outermost: the caught error is released while the thread still counts
    // as inside (its release can run Python code and let finalization in).
    qn::RuntimeScope inside(/*busy=*/true);
    try {
        nb::object guard = qn::attr_at_use("quillon.tarvine.errors", "error_guard")();
        qn::with_context(guard, [&] { qn::call_or_park(target, args); });
    } catch (nb::python_error &e) {
        // Stopped by the exit hook: the thread ends quietly, as if its
        // target had returned (a debugger's excepthook would stop on it).
        if (qn::process_ending() && e.matches(PyExc_SystemExit)) return;
        throw;
    }
}

nb::handle g_run_guarded; // kept for the life of the process

void runtime_thread_init(nb::handle self, nb::args args, nb::kwargs kwargs) {
    PyObject *target_ptr = PyDict_GetItemString(kwargs.ptr(), "target"); // borrowed
    if (!target_ptr) qn::raise<qn::KeyError>("target");
    PyObject *name_ptr = PyDict_GetItemString(kwargs.ptr(), "name"); // borrowed
    nb::object name = name_ptr ? nb::borrow(name_ptr) : nb::none();
    PyObject *args_ptr = PyDict_GetItemString(kwargs.ptr(), "args"); // borrowed
    nb::object run_args = args_ptr ? nb::borrow(args_ptr) : nb::tuple();
    nb::list guarded_args;
    guarded_args.append(nb::handle(target_ptr));
    for (nb::handle a : run_args) guarded_args.append(a);

    nb::dict forward;
    forward["target"] = g_run_guarded;
    forward["name"] = thread_name(name);
    forward["daemon"] = true;
    forward["args"] = nb::tuple(guarded_args);
    g_thread_init(self, *args, **forward);
}

} // namespace

nb::str thread_name(nb::handle name) {
    nb::object product = qn::attr_at_use("quillon.tarvine.consts", "product_name");
    return nb::str("{}-{}").format(format_text(product), format_text(name));
}

nb::handle runtime_thread_class() { return g_runtime_thread; }

bool is_runtime_thread(nb::handle thread) {
    int r = PyObject_IsInstance(thread.ptr(), g_runtime_thread.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

} // namespace quillon::tarvine::utils::thread

QUILLON_MODULE_INIT(tarvine, utils_thread) {
    using namespace quillon::tarvine::utils::thread;
    qn::mark_runtime(m);
    nb::object thread_cls = qn::import("threading").attr("Thread");
    m.attr("Thread") = thread_cls;
    m.attr("consts") = qn::import("quillon.tarvine.consts");
    m.attr("retry") = qn::import("quillon.tarvine.helpers").attr("retry");
    g_thread_init = nb::object(thread_cls.attr("__init__")).release();
    g_run_guarded = nb::cpp_function(&run_guarded, nb::name("run_guarded"), nb::arg("target"), nb::arg("args"))
                        .release();

    qn::ClassBuilder base("RuntimeThreadBase", nb::make_tuple(thread_cls), "quillon.tarvine.utils.thread");
    nb::object base_cls = base.build(m);
    qn::ClassBuilder rt("RuntimeThread", nb::make_tuple(base_cls), "quillon.tarvine.utils.thread");
    rt.method("__init__", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
        runtime_thread_init(self, args, kwargs);
    });
    g_runtime_thread = rt.build(m).release();

    m.def("thread_name", [](nb::handle name) { return thread_name(name); }, nb::arg("name").none());
    m.def("is_runtime_thread", [](nb::handle t) { return is_runtime_thread(t); }, nb::arg("thread").none());
    m.def("pydevd_id_of", [](nb::handle thread) -> nb::object {
        wait_for_pydevd_id(thread);
        nb::object ident = thread.attr("ident");
        return nb::getattr(thread, "__pydevd_id__", ident);
    }, nb::arg("thread").none());
    m.def("has_pydevd_id", [](nb::handle thread) { return wait_for_pydevd_id(thread); },
          nb::arg("thread").none());
    qn::set_all(m, {"thread_name", "RuntimeThread", "RuntimeThreadBase"});
}
