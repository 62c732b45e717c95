// The wrapper of pydevd's pure-Python frame tracer: steps go on over the
// lines where the runtime's injected code runs, the bridge's hooks see the
// events of instrumented frames, resumed threads are noticed, and a step
// that leaves the program's main module ends in a run, as under python3,
// rather than stopping in the runtime's code. Whatever fails in the
// wrapper's own work is reported and the event still goes to pydevd: an
// exception out of a trace function would switch tracing off for the thread
// and land in the user's code.
#include "tarvine/debugger_adapter_patches.hpp"
#include "tarvine/debugger_patches.hpp"

#include "qn/compat/frame_access.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "qn/values.hpp"
#include "seams.hpp"
#include "tarvine/consts.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/log_manager.hpp"
#include "module_names.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/patch.hpp"

#include <cctype>
#include <optional>
#include <string>

namespace quillon::tarvine::debugger {

namespace {

// pydevd's command ids of the steps.
constexpr long kRun = 101, kStepInto = 107, kStepOver = 108, kStepReturn = 109, kSmartStepInto = 128,
               kStepIntoMyCode = 144, kStepOverMyCode = 159, kStepReturnMyCode = 160, kStepIntoCoroutine = 206;
constexpr long kNoStep = -1;

struct NoLine {};

void bind_no_line(nb::handle module) {
    if (nb::type<NoLine>().is_valid()) return;
    auto never = [](const NoLine &, nb::handle) { return false; };
    nb::class_<NoLine>(module, "_NoLine")
        .def(nb::init<>())
        .def("__le__", never, nb::arg("other").none())
        .def("__lt__", never, nb::arg("other").none())
        .def("__ge__", never, nb::arg("other").none())
        .def("__gt__", never, nb::arg("other").none());
}

// A value no line number is within: every order comparison is false.
nb::object no_line() {
    static PyObject *kept = nullptr; // borrowed from the module, which keeps it
    if (!kept) {
        nb::object module = qn::import(modules::tarvine_debugger);
        bind_no_line(module);
        kept = nb::getattr(module, "_NoLine")().release().ptr();
        qn::keep(module, nb::handle(kept));
        Py_DECREF(kept);
    }
    return nb::borrow(kept);
}

// The step-over that matches a step command of the into/over family, or 0.
long matching_over(long cmd) {
    switch (cmd) {
    case kStepInto:
    case kStepIntoCoroutine:
    case kStepOver: return kStepOver;
    case kStepIntoMyCode:
    case kStepOverMyCode: return kStepOverMyCode;
    default: return 0;
    }
}

bool is_step(long cmd) {
    switch (cmd) {
    case kStepInto: case kStepOver: case kStepReturn: case kSmartStepInto: case kStepIntoMyCode:
    case kStepOverMyCode: case kStepReturnMyCode: case kStepIntoCoroutine: return true;
    default: return false;
    }
}

bool reloadable(PyCodeObject *code) {
    PyObject *consts = qn::compat::code_consts(code); // borrowed
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(consts); i < n; ++i)
        if (text_is(PyTuple_GET_ITEM(consts, i), "__vd_mode__")) return true;
    return false;
}

long step_cmd(nb::handle info) {
    nb::object cmd = nb::getattr(info, "pydev_step_cmd", nb::none());
    return PyLong_Check(cmd.ptr()) ? PyLong_AsLong(cmd.ptr()) : kNoStep;
}

// The body of the program's own main module (not the runtime's __main__).
bool is_program_main(nb::handle frame, PyCodeObject *code) {
    if (!text_is(qn::compat::code_name(code), "<module>")) return false;
    if (utils::common::path_kind(qn::compat::code_filename(code)) & utils::common::kRuntimePath) return false;
    nb::object globals = qn::compat::frame_globals(frame);
    PyObject *name = PyDict_Check(globals.ptr()) ? PyDict_GetItemString(globals.ptr(), "__name__") : nullptr;
    return text_is(name, "__main__");
}

void end_step(nb::handle info) {
    nb::setattr(info, "pydev_step_cmd", nb::int_(kNoStep));
    nb::setattr(info, "pydev_step_stop", nb::none());
}

void run_hooks(const char *list, nb::handle thread, nb::handle frame) {
    nb::handle hooks = patch_state().trace_hooks;
    if (!hooks.is_valid() || hooks.is_none()) return;
    nb::object callbacks = nb::getattr(hooks, list, nb::none());
    if (callbacks.is_none()) return;
    for (nb::handle cb : nb::list(callbacks)) errors::run_error_guarded([&] { cb(thread, frame); });
}

bool redirect_paused(nb::handle thread) {
    nb::handle paused = patch_state().step_redirect_paused;
    if (!paused.is_valid() || paused.is_none()) return false;
    nb::object ident = nb::getattr(thread, "ident", nb::none());
    return qn::truthy(paused.attr("get")(ident, false));
}

void after_dispatch(nb::handle thread);

// Whether the thread was suspended while this event ran (its resume is
// still to be told).
bool held_in_hooks(nb::handle thread) {
    nb::handle suspended = patch_state().suspended_threads;
    if (!suspended.is_valid() || suspended.is_none()) return false;
    nb::object ident = nb::getattr(thread, "ident", nb::none());
    int member = PySet_Check(suspended.ptr()) ? PySet_Contains(suspended.ptr(), ident.ptr())
                                                : PySequence_Contains(suspended.ptr(), ident.ptr());
    if (member < 0) throw nb::python_error();
    return member == 1;
}

// The wrapper's own work for one event. Answers true when the event is not
// shown to pydevd (the step was redirected); `thread` is set once known.
bool before_dispatch(nb::handle self, nb::handle frame, nb::handle event, nb::object &thread) {
    nb::object tracer_args = nb::getattr(self, "_args");
    nb::tuple a = nb::borrow<nb::tuple>(tracer_args);
    if (nb::len(a) != 6) qn::raise<qn::ValueError>("pydevd's frame tracer holds an unknown state");
    nb::handle info = a[2];
    thread = nb::borrow(a[3]);
    PyCodeObject *code = qn::compat::frame_code_borrowed(qn::compat::as_frame(frame));
    long cmd = step_cmd(info);

    // Leaving the program's main module in a step: as under python3, the
    // step ends with the program rather than in the runtime's code after it.
    if (text_is(event.ptr(), "return") && is_step(cmd) && is_program_main(frame, code)) {
        end_step(info);
        return false;
    }
    if (!reloadable(code)) return false;
    bool line = text_is(event.ptr(), "line");
    long over = matching_over(cmd);
    if (line && over && !redirect_paused(thread)) {
        // The code the templates run before the user's first statement has
        // no line of its own, so a line event at a frame's first line is the
        // user's (a one-line body, a module's first statement) and is shown.
        // Only the dispatch block sits on a line of its own, past the end.
        int lineno = qn::compat::frame_lineno(frame);
        int first = qn::compat::code_firstlineno(code);
        if (lineno >= first + consts::kHandlerLineOffset) {
            // A held frame waits on its hold loop's line: the suspend it
            // asked for happens there, and what the user chose then stands.
            run_hooks("on_line", thread, frame);
            if (held_in_hooks(thread)) {
                after_dispatch(thread);
                return true;
            }
            bool module = text_is(qn::compat::code_name(code), "<module>");
            nb::setattr(info, "pydev_step_cmd", nb::int_(module ? kRun : over));
            return true;
        }
    }
    if (line) run_hooks("on_line", thread, frame);
    else if (text_is(event.ptr(), "call")) run_hooks("on_call", thread, frame);
    else if (text_is(event.ptr(), "return")) run_hooks("on_return", thread, frame);
    return false;
}

void after_dispatch(nb::handle thread) {
    nb::handle suspended = patch_state().suspended_threads;
    if (!suspended.is_valid() || suspended.is_none()) return;
    nb::object ident = nb::getattr(thread, "ident", nb::none());
    int member = PySet_Check(suspended.ptr()) ? PySet_Contains(suspended.ptr(), ident.ptr())
                                                : PySequence_Contains(suspended.ptr(), ident.ptr());
    if (member < 0) throw nb::python_error();
    if (!member) return;
    suspended.attr("discard")(ident);
    nb::handle hooks = patch_state().trace_hooks;
    nb::object callbacks = hooks.is_valid() && !hooks.is_none() ? nb::getattr(hooks, "on_resume", nb::none())
                                                                 : nb::none();
    if (callbacks.is_none()) return;
    for (nb::handle cb : nb::list(callbacks)) errors::run_error_guarded([&] { cb(thread); });
}

// The injected code runs without a line (f_lineno is None there), and the
// IDE's build compares the line of every stepped event with the bounds of
// its smart-step context, a TypeError for None. For such an event the
// bounds are, for the call, values that no line is within.
struct LinelessEvent {
    nb::object context, start, end;
    LinelessEvent(nb::handle self, nb::handle frame) {
        if (qn::compat::frame_lineno(frame) >= 0) return;
        PyCodeObject *code = qn::compat::frame_code_borrowed(qn::compat::as_frame(frame));
        if (!reloadable(code)) return;
        nb::tuple a = nb::borrow<nb::tuple>(nb::getattr(self, "_args"));
        nb::object ctx = nb::len(a) == 6 ? nb::getattr(a[2], "pydev_smart_step_context", nb::none()) : nb::none();
        if (ctx.is_none() || !nb::hasattr(ctx, "start_line") || !nb::hasattr(ctx, "end_line")) return;
        context = ctx;
        start = ctx.attr("start_line");
        end = ctx.attr("end_line");
        nb::object nowhere = no_line();
        nb::setattr(ctx, "start_line", nowhere);
        nb::setattr(ctx, "end_line", nowhere);
    }
    ~LinelessEvent() {
        if (!context.is_valid()) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (PyObject_SetAttrString(context.ptr(), "start_line", start.ptr()) < 0 ||
            PyObject_SetAttrString(context.ptr(), "end_line", end.ptr()) < 0)
            PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
};

nb::object trace_dispatch_wrapper(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::object thread, frame;
    bool redirected = false;
    errors::run_error_guarded([&] {
        frame = kwargs.contains("frame") ? nb::object(kwargs["frame"]) : nb::object();
        if (!frame.is_valid() || !qn::truthy(frame)) frame = nb::borrow(args[0]);
        nb::object event = kwargs.contains("event") ? nb::object(kwargs["event"]) : nb::object();
        if (!event.is_valid() || !qn::truthy(event)) event = nb::borrow(args[1]);
        if (!qn::compat::is_frame(frame)) {
            frame = nb::object();
            return;
        }
        redirected = before_dispatch(self, frame, event, thread);
    });
    if (redirected) return nb::getattr(self, "trace_dispatch");
    std::optional<LinelessEvent> lineless;
    if (frame.is_valid()) errors::run_error_guarded([&] { lineless.emplace(self, frame); });
    nb::object result = patch_state().orig_trace_dispatch(self, *args, **kwargs);
    lineless.reset();
    if (thread.is_valid()) errors::run_error_guarded([&] { after_dispatch(thread); });
    return result;
}

} // namespace

void bind_patch_types(nb::module_ &m) { bind_no_line(m); }

bool pure_python_tracer() {
    nb::object dispatch = qn::import("_pydevd_bundle.pydevd_trace_dispatch").attr("trace_dispatch");
    nb::object module = nb::getattr(dispatch, "__module__", nb::none());
    if (!module.equal(nb::str("_pydevd_bundle.pydevd_trace_dispatch_regular"))) return false;
    nb::dict modules = nb::borrow<nb::dict>(PyImport_GetModuleDict());
    for (auto [key, value] : modules) {
        if (!PyUnicode_Check(key.ptr())) continue;
        std::string name = nb::borrow<nb::str>(key).c_str();
        for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name.find("cython") != std::string::npos) return false;
    }
    return true;
}

bool patch_trace_dispatch(TraceState state) {
    PatchState &st = patch_state();
    st.trace_hooks = state.hooks;
    st.suspended_threads = state.suspended_threads;
    st.step_redirect_paused = state.step_redirect_paused;
    nb::object frame_module = qn::import("_pydevd_bundle.pydevd_frame");
    nb::object tracer = frame_module.attr("PyDBFrame");
    nb::object now = tracer.attr("trace_dispatch");
    if (registry().is_patched(now)) return true;
    if (!pure_python_tracer()) {
        if (!st.told_compiled_tracer) {
            st.told_compiled_tracer = true;
            // Shown, not only logged: the user can change it at the next start.
            logger().user_msg("The debugger runs its compiled tracer, which the runtime cannot follow: the runtime's "
                              "hooks on traced lines are off. Set `PYDEVD_USE_CYTHON=NO` in the launch environment "
                              "to have them.",
                              {}, /*print_message=*/true);
        }
        return false;
    }
    st.orig_trace_dispatch = now;
    nb::object wrapper = nb::cpp_function(&trace_dispatch_wrapper, nb::is_method(), nb::name("trace_dispatch"));
    registry().patch(tracer, nb::str("trace_dispatch"), wrapper);
    return true;
}

void patch_dont_trace(nb::handle py_db) {
    // With the runtime's debug switch on, its developer steps through it.
    if (qn::truthy(seams::get_config().attr("debug"))) return;
    nb::object orig = nb::getattr(py_db, "dont_trace_external_files", nb::none());
    if (orig.is_none() || registry().is_patched(orig)) return;
    nb::object wrapper = nb::cpp_function(
        [orig](nb::handle abs_path) -> nb::object {
            bool ours = false;
            errors::run_error_guarded([&] {
                if (PyUnicode_Check(abs_path.ptr()))
                    ours = utils::common::path_kind(abs_path.ptr()) &
                           (utils::common::kRuntimePath | utils::common::kImportlibFile | utils::common::kRunpyFile);
            });
            if (ours) return nb::bool_(true);
            return orig(abs_path);
        },
        nb::arg("abs_path"), nb::name("dont_trace_external_files"));
    registry().patch(py_db, nb::str("dont_trace_external_files"), wrapper);
    // Decisions taken before are cached by file.
    PyObject *pydevd = PyDict_GetItemString(PyImport_GetModuleDict(), "pydevd"); // borrowed
    nb::object cache = pydevd ? nb::getattr(nb::handle(pydevd), "_CACHE_FILE_TYPE", nb::none()) : nb::none();
    if (PyDict_Check(cache.ptr())) PyDict_Clear(cache.ptr());
}

// Runs right after the main module's code, before any Python function is
// called: a call would be a trace event, and pydevd would stop there.
// So no Python code runs here, and it never raises.
void end_program_steps() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *modules = PyImport_GetModuleDict(); // borrowed
    PyObject *threading = PyDict_GetItemString(modules, "threading"); // borrowed
    if (PyDict_GetItemString(modules, "pydevd") && threading) {
        PyObject *active = PyObject_GetAttrString(threading, "_active"); // new reference
        PyObject *ident = PyLong_FromUnsignedLong(PyThread_get_thread_ident()); // new reference
        PyObject *thread = active && ident && PyDict_Check(active) ? PyDict_GetItem(active, ident) : nullptr; // borrowed
        PyObject *info = thread ? PyObject_GetAttrString(thread, "additional_info") : nullptr; // new reference
        PyObject *cmd = info ? PyObject_GetAttrString(info, "pydev_step_cmd") : nullptr; // new reference
        if (cmd && PyLong_Check(cmd) && is_step(PyLong_AsLong(cmd))) {
            PyObject *none_step = PyLong_FromLong(kNoStep); // new reference
            if (none_step) PyObject_SetAttrString(info, "pydev_step_cmd", none_step);
            Py_XDECREF(none_step);
            PyObject_SetAttrString(info, "pydev_step_stop", Py_None);
        }
        Py_XDECREF(cmd);
        Py_XDECREF(info);
        Py_XDECREF(ident);
        Py_XDECREF(active);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

} // namespace quillon::tarvine::debugger
