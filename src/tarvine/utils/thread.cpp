#include "tarvine/utils/thread.hpp"

#include "qn/compat/attributes.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/threads.hpp"
#include "qn/values.hpp"
#include "seams.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/helpers/polling.hpp"

namespace quillon::tarvine::utils::thread {

namespace {

nb::handle g_runtime_thread; // kept for the life of the process
nb::handle g_thread_init; // kept for the life of the process
nb::handle g_thread_class; // kept for the life of the process
nb::handle g_run_guarded; // kept for the life of the process

using qn::format_text;

bool has_pydevd_id(nb::handle thread) {
    return qn::compat::optional_attr(thread, qn::name<"__pydevd_id__">()).is_valid();
}

} // namespace

bool wait_for_pydevd_id(nb::handle thread) {
    if (has_pydevd_id(thread)) return true;
    PyObject *pydevd = PyImport_GetModule(qn::name<"pydevd">().ptr()); // new reference
    if (!pydevd) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    Py_DECREF(pydevd);
    nb::object check = nb::cpp_function([thread = nb::borrow(thread)] { return has_pydevd_id(thread); });
    helpers::common::retry(10, nb::float_(0.01), check);
    return has_pydevd_id(thread);
}

namespace {

// The body of every runtime thread: `target(*args)` under the error guard,
// inside runtime code for the exit hook. A module-level function holding no
// Python objects of its own, so that the thread dropping its target at the
// end releases nothing from C++ frames.
void run_guarded(nb::handle target, nb::args args) {
    // Outermost: the caught error is released while the thread still counts
    // as inside (its release can run Python code and let finalization in).
    qn::RuntimeScope inside(/*busy=*/true);
    try {
        errors::run_error_guarded([&] { qn::call_or_park(target, args); });
    } catch (nb::python_error &e) {
        // Stopped by the exit hook: the thread ends quietly, as if its
        // target had returned (a debugger's excepthook would stop on it).
        if (qn::process_ending() && e.matches(PyExc_SystemExit)) return;
        throw;
    }
}

} // namespace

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

void runtime_thread_start(nb::handle self) {
    // Looked up at each start, as super().start() would: a patched
    // Thread.start (tests, tracers) still sees the runtime's threads.
    nb::object start = g_thread_class.attr(qn::name<"start">());
    qn::AsyncSignalsBlocked blocked;
    start(self);
}

nb::str thread_name(nb::handle name) {
    nb::object product = seams::consts_value("product_name");
    return nb::str("{}-{}").format(format_text(product), format_text(name));
}

nb::object pydevd_id_of(nb::handle thread) {
    wait_for_pydevd_id(thread);
    nb::object id = qn::compat::optional_attr(thread, qn::name<"__pydevd_id__">());
    return id.is_valid() ? id : nb::object(thread.attr(qn::name<"ident">()));
}

void init(nb::handle thread_class) {
    g_thread_init = nb::object(thread_class.attr("__init__")).release();
    g_thread_class = nb::borrow(thread_class).release();
    g_run_guarded = nb::cpp_function(&run_guarded, nb::name("run_guarded"), nb::arg("target"), nb::arg("args"))
                        .release();
}

void set_runtime_thread_class(nb::handle cls) { g_runtime_thread = nb::borrow(cls).release(); }

nb::handle runtime_thread_class() {
    if (!g_runtime_thread.is_valid()) seams::own_module(modules::tarvine_utils_thread);
    return g_runtime_thread;
}

bool is_runtime_thread(nb::handle thread) {
    int r = PyObject_IsInstance(thread.ptr(), g_runtime_thread.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

} // namespace quillon::tarvine::utils::thread
