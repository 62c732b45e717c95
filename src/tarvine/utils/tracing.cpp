#include "tarvine/utils/tracing.hpp"

#include "module_names.hpp"
#include "qn/ownership.hpp"
#include "qn/compat/frame_access.hpp"
#include "qn/module.hpp"
#include "qn/scope.hpp"

#include <exception>
#include "seams.hpp"

namespace quillon::tarvine::utils::tracing {

namespace {

nb::handle g_module;   // kept for the life of the process
nb::handle g_fallback; // the no-op holder, when pydevd was not there

// What sys.gettrace() answers on this thread.
nb::object saved_trace() { return qn::compat::thread_trace_object(); }

// Puts back the trace function read before a suspension. Once the
// suspension took it off, it goes back through the C function it was
// called through: a debugger's native one costs less per event than the
// interpreter's, which sys.settrace would give it for the rest of the thread.
void restore_trace(nb::handle saved, Py_tracefunc func) {
    if (func && !saved.is_none() && !qn::compat::thread_trace_function()) {
        qn::compat::set_thread_trace(func, saved);
        return;
    }
    set_original_tracing(saved);
}

} // namespace

void init(nb::handle module, nb::handle fallback) {
    g_module = nb::borrow(module).release();
    g_fallback = fallback;
}

void Suspension::enter() {
    saved = saved_trace();
    saved_func = qn::compat::thread_trace_function();
    open = true;
    auto undo = qn::on_failure([&] {
        open = false;
        restore_trace(saved, saved_func);
    });
    set_original_tracing(nb::none());
}

bool Suspension::exit() {
    if (open) {
        open = false;
        restore_trace(saved, saved_func);
    }
    return false;
}

void set_original_tracing(nb::handle trace_function) {
    if (!g_module) quillon::seams::own_module(modules::tarvine_utils_tracing); // called from C++ before its import
    nb::object holder = g_module.attr("TracingFunctionHolder");
    if (holder.ptr() == g_fallback.ptr()) {
        // pydevd came in after this module: use it from now on.
        PyObject *pt = PyImport_GetModule(nb::str("pydevd_tracing").ptr());
        if (pt) {
            nb::object mod = nb::steal(pt);
            nb::object real = nb::getattr(mod, "TracingFunctionHolder", nb::none());
            if (!real.is_none()) {
                g_module.attr("TracingFunctionHolder") = real;
                holder = real;
            }
        } else if (PyErr_Occurred()) {
            throw nb::python_error();
        }
    }
    if (!PyObject_IsTrue(holder.ptr())) return;
    nb::object original = holder.attr("_original_tracing");
    if (!PyObject_IsTrue(original.ptr())) return;
    original(trace_function);
}

Suspended::Suspended()
    : saved_(saved_trace()), saved_func_(qn::compat::thread_trace_function()), uncaught_(std::uncaught_exceptions()) {
    auto undo = qn::on_failure([&] { restore_trace(saved_, saved_func_); });
    set_original_tracing(nb::none());
}

Suspended::~Suspended() noexcept(false) {
    if (std::uncaught_exceptions() > uncaught_) {
        // Unwinding already: the body's error wins; a failing restore is dropped.
        nb::error_scope keep;
        try {
            restore_trace(saved_, saved_func_);
        } catch (nb::python_error &) {
        }
        return;
    }
    restore_trace(saved_, saved_func_);
}

nb::object tracing_suspended() { return nb::cast(Suspension{}); }

} // namespace quillon::tarvine::utils::tracing
