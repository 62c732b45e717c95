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
#include "qn/names.hpp"
#include "tarvine/debugger_bridge.hpp"

#include <structmember.h>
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
#include "qn/pyclass.hpp"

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
        nb::object module = quillon::seams::own_module(modules::tarvine_debugger);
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

// Asked on every event: the compiler interns the constant, so its identity
// answers at once; otherwise only a text of the same length is compared.
bool reloadable(PyCodeObject *code) {
    static constexpr char kMode[] = "__vd_mode__";
    PyObject *mode = qn::name<"__vd_mode__">().ptr();
    PyObject *consts = qn::compat::code_consts(code); // borrowed
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(consts); i < n; ++i) {
        PyObject *c = PyTuple_GET_ITEM(consts, i); // borrowed
        if (c == mode) return true;
        if (PyUnicode_CheckExact(c) && PyUnicode_GET_LENGTH(c) == sizeof(kMode) - 1 &&
            PyUnicode_CompareWithASCIIString(c, kMode) == 0)
            return true;
    }
    return false;
}

enum class Event { line, call, ret, other };

// The interpreter passes its own interned texts; anything else is compared.
Event event_kind(PyObject *event) {
    if (event == qn::name<"line">().ptr()) return Event::line;
    if (event == qn::name<"call">().ptr()) return Event::call;
    if (event == qn::name<"return">().ptr()) return Event::ret;
    if (text_is(event, "line")) return Event::line;
    if (text_is(event, "call")) return Event::call;
    if (text_is(event, "return")) return Event::ret;
    return Event::other;
}

bool is_module_code(PyCodeObject *code) {
    PyObject *name = qn::compat::code_name(code); // borrowed
    return name == qn::name<"<module>">().ptr() || text_is(name, "<module>");
}

long step_cmd(nb::handle info) {
    PyObject *cmd = PyObject_GetAttr(info.ptr(), qn::name<"pydev_step_cmd">().ptr()); // new reference
    if (!cmd) {
        PyErr_Clear();
        return kNoStep;
    }
    long value = PyLong_Check(cmd) ? PyLong_AsLong(cmd) : kNoStep;
    Py_DECREF(cmd);
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return kNoStep;
    }
    return value;
}

// The body of the program's own main module (not the runtime's __main__).
bool is_program_main(nb::handle frame, PyCodeObject *code) {
    if (!is_module_code(code)) return false;
    if (utils::common::path_kind(qn::compat::code_filename(code)) & utils::common::kRuntimePath) return false;
    nb::object globals = qn::compat::frame_globals(frame);
    PyObject *name = PyDict_Check(globals.ptr()) ? PyDict_GetItemString(globals.ptr(), "__name__") : nullptr;
    return text_is(name, "__main__");
}

void end_step(nb::handle info) {
    nb::setattr(info, "pydev_step_cmd", nb::int_(kNoStep));
    nb::setattr(info, "pydev_step_stop", nb::none());
}

// A failure of the wrapper's own work, reported as the error guard reports
// it; what the guard lets pass (an interrupt) is thrown on.
void reported(nb::python_error e) {
    errors::run_error_guarded([&] { throw std::move(e); });
}

// `body` under the error guard, whose scope is entered only for a failure:
// the body runs on every traced event.
template <class F>
void guarded(F &&body) {
    try {
        body();
    } catch (nb::python_error &e) {
        reported(std::move(e));
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        reported(nb::python_error());
    }
}

// The callbacks of one list, each under its own guard, without a copy of
// the list: those appended while it runs wait for the next event.
void fire(PyObject *list, PyObject *const *argv, size_t argc) {
    if (!list || !PyList_Check(list)) return;
    const Hooks *typed = argc == 2 ? patch_state().typed_hooks : nullptr;
    Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list); ++i) {
        nb::object cb = nb::borrow(PyList_GET_ITEM(list, i));
        if (const Hooks::Native *native = typed && !typed->natives.empty() ? typed->native_of(cb.ptr()) : nullptr) {
            guarded([&] { native->fn(native->target, argv[0], argv[1]); });
            continue;
        }
        PyObject *r = PyObject_Vectorcall(cb.ptr(), argv, argc, nullptr); // new reference
        if (r) {
            Py_DECREF(r);
            continue;
        }
        reported(nb::python_error());
    }
}

// The list `name` of the hooks record: the bridge's own record is read in C++.
nb::object hook_list(Hook which, const char *name) {
    PatchState &st = patch_state();
    if (st.typed_hooks) return nb::borrow(st.typed_hooks->list(which));
    nb::handle hooks = st.trace_hooks;
    if (!hooks.is_valid() || hooks.is_none()) return nb::object();
    return nb::getattr(hooks, name, nb::none());
}

void run_hooks(Hook which, const char *name, nb::handle thread, nb::handle frame) {
    nb::object list = hook_list(which, name);
    if (!list.is_valid()) return;
    PyObject *argv[] = {thread.ptr(), frame.ptr()};
    fire(list.ptr(), argv, 2);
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

// The wrapper's own work for one event of an instrumented frame, or of a
// module body's return. Answers true when the event is not shown to pydevd
// (the step was redirected); `thread` is set once known.
bool before_dispatch(nb::handle self, nb::handle frame, PyCodeObject *code, Event event, bool instrumented,
                     nb::object &thread) {
    nb::object tracer_args = nb::steal(PyObject_GetAttr(self.ptr(), qn::name<"_args">().ptr()));
    if (!tracer_args.is_valid()) throw nb::python_error();
    if (!PyTuple_Check(tracer_args.ptr()) || PyTuple_GET_SIZE(tracer_args.ptr()) != 6)
        qn::raise<qn::ValueError>("pydevd's frame tracer holds an unknown state");
    nb::handle info(PyTuple_GET_ITEM(tracer_args.ptr(), 2));
    thread = nb::borrow(PyTuple_GET_ITEM(tracer_args.ptr(), 3));
    long cmd = step_cmd(info);

    // Leaving the program's main module in a step: as under python3, the
    // step ends with the program rather than in the runtime's code after it.
    if (event == Event::ret && is_step(cmd) && is_program_main(frame, code)) {
        end_step(info);
        return false;
    }
    if (!instrumented) return false;
    long over = matching_over(cmd);
    if (event == Event::line && over && !redirect_paused(thread)) {
        // The code the templates run before the user's first statement has
        // no line of its own, so a line event at a frame's first line is the
        // user's (a one-line body, a module's first statement) and is shown.
        // Only the dispatch block sits on a line of its own, past the end.
        int lineno = qn::compat::frame_lineno(frame);
        int first = qn::compat::code_firstlineno(code);
        if (lineno >= first + consts::kHandlerLineOffset) {
            // A held frame waits on its hold loop's line: the suspend it
            // asked for happens there, and what the user chose then stands.
            run_hooks(Hook::on_line, "on_line", thread, frame);
            if (held_in_hooks(thread)) {
                after_dispatch(thread);
                return true;
            }
            nb::setattr(info, "pydev_step_cmd", nb::int_(is_module_code(code) ? kRun : over));
            return true;
        }
    }
    switch (event) {
    case Event::line: run_hooks(Hook::on_line, "on_line", thread, frame); break;
    case Event::call: run_hooks(Hook::on_call, "on_call", thread, frame); break;
    case Event::ret: run_hooks(Hook::on_return, "on_return", thread, frame); break;
    case Event::other: break;
    }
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
    nb::object list = hook_list(Hook::on_resume, "on_resume");
    if (!list.is_valid()) return;
    PyObject *argv[] = {thread.ptr()};
    fire(list.ptr(), argv, 1);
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

// The wrapper itself: a C callable set on pydevd's tracer class, called by
// the interpreter (through the bound method pydevd hands it) on every event
// of every frame pydevd traces. An event of a frame that is neither
// instrumented nor a module body costs a few reads before pydevd's own
// dispatch is called with the very arguments it came with.
struct Dispatch {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *orig; // pydevd's own dispatch, owned
};

PyObject *dispatch_event(Dispatch *d, PyObject *self, PyObject *frame, PyObject *event, PyObject *const *args,
                         size_t nargsf, PyObject *kwnames) {
    if (!frame || !qn::compat::is_frame(nb::handle(frame)) || !event)
        return PyObject_Vectorcall(d->orig, args, nargsf, kwnames);
    PyCodeObject *code = qn::compat::frame_code_borrowed(qn::compat::as_frame(frame));
    Event kind = event_kind(event);
    bool instrumented = reloadable(code);
    nb::object thread;
    bool redirected = false;
    std::optional<LinelessEvent> lineless;
    try {
        if (instrumented || (kind == Event::ret && is_module_code(code))) {
            guarded([&] { redirected = before_dispatch(self, frame, code, kind, instrumented, thread); });
            if (redirected) return PyObject_GetAttr(self, qn::name<"trace_dispatch">().ptr());
            if (instrumented && qn::compat::frame_lineno(frame) < 0) guarded([&] { lineless.emplace(self, frame); });
        }
    } catch (nb::python_error &e) {
        e.restore(); // only what the guard lets pass (an interrupt)
        return nullptr;
    }
    PyObject *result = PyObject_Vectorcall(d->orig, args, nargsf, kwnames); // new reference
    lineless.reset();
    nb::handle suspended = patch_state().suspended_threads;
    if (suspended.is_valid() && !suspended.is_none()) {
        // Resumes noticed here only when the set-up gave a set of them.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            guarded([&] {
                if (!thread.is_valid()) {
                    nb::object a = nb::steal(PyObject_GetAttr(self, qn::name<"_args">().ptr()));
                    if (!a.is_valid()) throw nb::python_error();
                    if (!PyTuple_Check(a.ptr()) || PyTuple_GET_SIZE(a.ptr()) != 6) return;
                    thread = nb::borrow(PyTuple_GET_ITEM(a.ptr(), 3));
                }
                after_dispatch(thread);
            });
        } catch (nb::python_error &e) {
            Py_XDECREF(result);
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            e.restore();
            return nullptr;
        }
        PyErr_Restore(type, value, tb);
    }
    return result;
}

// `frame` and `event` may come as keywords; a false one falls back to the
// positional argument, as pydevd's own signature reads them.
PyObject *keyword(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, const char *name) {
    if (!kwnames) return nullptr;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(kwnames); i < n; ++i) {
        if (!text_is(PyTuple_GET_ITEM(kwnames, i), name)) continue;
        PyObject *value = args[nargs + i]; // borrowed
        int truth = PyObject_IsTrue(value);
        if (truth < 0) PyErr_Clear();
        return truth > 0 ? value : nullptr;
    }
    return nullptr;
}

PyObject *dispatch_checked(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Dispatch *d = reinterpret_cast<Dispatch *>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) return PyObject_Vectorcall(d->orig, args, nargsf, kwnames);
    if (!kwnames && nargs == 4) return dispatch_event(d, args[0], args[1], args[2], args, nargsf, kwnames);
    PyObject *frame = keyword(args, nargs, kwnames, "frame");
    if (!frame && nargs > 1) frame = args[1];
    PyObject *event = keyword(args, nargs, kwnames, "event");
    if (!event && nargs > 2) event = args[2];
    return dispatch_event(d, args[0], frame, event, args, nargsf, kwnames);
}

// No C++ exception leaves for the interpreter.
PyObject *dispatch_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    try {
        return dispatch_checked(callable, args, nargsf, kwnames);
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// Read on the class it is the wrapper itself; on a tracer, the tracer's
// bound method, as for a function.
PyObject *dispatch_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int dispatch_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<Dispatch *>(self)->orig);
    return 0;
}
int dispatch_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<Dispatch *>(self)->orig);
    return 0;
}
void dispatch_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    dispatch_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}
PyObject *dispatch_name(PyObject *, void *) { return Py_NewRef(qn::name<"trace_dispatch">().ptr()); }

PyMemberDef kDispatchMembers[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Dispatch, vectorcall), READONLY, nullptr},
    {"__wrapped__", T_OBJECT, offsetof(Dispatch, orig), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
PyGetSetDef kDispatchGetSet[] = {
    {"__name__", dispatch_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot kDispatchSlots[] = {
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(dispatch_get)},
    {Py_tp_members, kDispatchMembers},
    {Py_tp_getset, kDispatchGetSet},
    {Py_tp_traverse, reinterpret_cast<void *>(dispatch_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(dispatch_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(dispatch_dealloc)},
    {0, nullptr},
};
PyType_Spec kDispatchSpec = {"quillon.tarvine.debugger.TraceDispatch", sizeof(Dispatch), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                                 Py_TPFLAGS_HAVE_GC,
                             kDispatchSlots};

// A wrapper around `orig`; its type is owned by the debugger module.
nb::object make_dispatch(nb::handle orig) {
    nb::object module = quillon::seams::own_module(modules::tarvine_debugger);
    nb::object type = nb::getattr(module, "_TraceDispatch", nb::none());
    if (type.is_none()) {
        type = qn::c_type(kDispatchSpec);
        nb::setattr(module, "_TraceDispatch", type);
    }
    Dispatch *d = PyObject_GC_New(Dispatch, reinterpret_cast<PyTypeObject *>(type.ptr()));
    if (!d) throw nb::python_error();
    d->vectorcall = dispatch_vectorcall;
    d->orig = Py_NewRef(orig.ptr());
    PyObject_GC_Track(d);
    return nb::steal(reinterpret_cast<PyObject *>(d));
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
    st.typed_hooks = nb::inst_check(state.hooks) && nb::type_check(state.hooks.type()) &&
                             state.hooks.type().is(nb::type<Hooks>())
                         ? nb::inst_ptr<Hooks>(state.hooks)
                         : nullptr;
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
    nb::object wrapper = make_dispatch(now);
    registry().patch(tracer, nb::str("trace_dispatch"), wrapper);
    return true;
}

void patch_dont_trace(nb::handle py_db) {
    // With the runtime's debug switch on, its developer steps through it.
    if (runtime_debug()) return;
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
