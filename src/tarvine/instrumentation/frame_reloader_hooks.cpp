// The hooks instrumented code calls, as C types with C methods: the frame
// context is entered and left on every call of an instrumented function, so
// its entry steps are a few reads in C before anything is made. An untracked
// frame enters and leaves one shared context; a tracked one gets its own.
// The decisions behind them are FrameHooks' (frame_hooks.cpp); until one
// exists the hooks hold nothing and run every guarded statement.
#include "tarvine/instrumentation/frame_reloader.hpp"

#include "tarvine/builtin_hooks.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/instrumentation/exception_tracking.hpp"
#include "tarvine/instrumentation/frame_hooks.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/utils/thread.hpp"
#include "module_names.hpp"
#include "qn/names.hpp"

#include <pythread.h>

#include "qn/compat/frame_access.hpp"

#include <structmember.h>
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "seams.hpp"
#include "qn/pyclass.hpp"

namespace quillon::tarvine::instrumentation::frame_reloader {

namespace {

const log_manager::ModuleLogger &frame_hooks_logger() {
    return log_manager::module_logger(modules::tarvine_instrumentation_frame_reloader);
}

// Borrowed; the module keeps them (qn::keep).
PyObject *g_context = nullptr;       // the one synchronous context, entered and left
PyObject *g_async_context = nullptr; // the one asynchronous context
PyObject *g_done = nullptr;          // an awaitable that is already finished
PyObject *g_empty_context = nullptr; // an ordinary C context manager (methods), for comparison
PyObject *g_return_from_module = nullptr;
PyObject *g_hooks = nullptr; // the module's _frame_hooks table (the module keeps it)

// A callable whose call goes straight to its C function: calling it makes no
// bound method and takes no recursion level, so instrumented code near the
// recursion limit fails exactly where the plain program does.
struct Direct {
    PyObject_HEAD
    vectorcallfunc call;
};
PyMemberDef kDirectMembers[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Direct, call), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
PyType_Slot kDirectSlots[] = {{Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
                              {Py_tp_members, kDirectMembers},
                              {0, nullptr}};
PyType_Spec kDirectSpec = {"quillon.tarvine.instrumentation.frame_reloader.Hook", sizeof(Direct), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL, kDirectSlots};
PyObject *g_direct_type = nullptr;

nb::object direct(nb::handle module, vectorcallfunc call) {
    if (!g_direct_type) {
        g_direct_type = qn::keep(module, qn::c_type(kDirectSpec)).ptr();
    }
    PyObject *made = PyType_GenericAlloc(reinterpret_cast<PyTypeObject *>(g_direct_type), 0); // new reference
    if (!made) throw nb::python_error();
    reinterpret_cast<Direct *>(made)->call = call;
    nb::object hook = nb::steal(made);
    qn::keep(module, hook);
    return hook;
}

PyObject *returns_none(PyObject *, PyObject *const *, size_t, PyObject *) { Py_RETURN_NONE; }
PyObject *returns_false(PyObject *, PyObject *const *, size_t, PyObject *) { Py_RETURN_FALSE; }
PyObject *returns_done(PyObject *, PyObject *const *, size_t, PyObject *) { return Py_NewRef(g_done); }
// locals() of the calling frame, as the builtin gives it.
PyObject *caller_locals(PyObject *, PyObject *const *, size_t, PyObject *) {
    PyObject *locals = PyEval_GetLocals(); // borrowed
    return Py_XNewRef(locals);
}

PyObject *context_enter(PyObject *, PyObject *) { Py_RETURN_NONE; }
PyObject *context_exit(PyObject *, PyObject *const *, Py_ssize_t) { Py_RETURN_FALSE; }
PyMethodDef kEmptyContextMethods[] = {
    {"__enter__", context_enter, METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(context_exit)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Awaiting it finishes at once with None: its iterator is exhausted.
PyObject *done_await(PyObject *self) { return Py_NewRef(self); }
PyObject *done_next(PyObject *) { return nullptr; }

PyType_Slot kNoSlots[] = {{0, nullptr}};
PyType_Slot kEmptyContextSlots[] = {{Py_tp_methods, kEmptyContextMethods}, {0, nullptr}};
PyType_Slot kDoneSlots[] = {{Py_am_await, reinterpret_cast<void *>(done_await)},
                            {Py_tp_iter, reinterpret_cast<void *>(done_await)},
                            {Py_tp_iternext, reinterpret_cast<void *>(done_next)},
                            {0, nullptr}};

PyType_Spec kContextSpec = {"quillon.tarvine.instrumentation.frame_reloader.FrameContext", 0, 0,
                            Py_TPFLAGS_DEFAULT, kNoSlots};
PyType_Spec kAsyncContextSpec = {"quillon.tarvine.instrumentation.frame_reloader.AsyncFrameContext", 0, 0,
                                 Py_TPFLAGS_DEFAULT, kNoSlots};
PyType_Spec kEmptyContextSpec = {"quillon.tarvine.instrumentation.frame_reloader.EmptyContext", 0, 0,
                                 Py_TPFLAGS_DEFAULT, kEmptyContextSlots};
PyType_Spec kDoneSpec = {"quillon.tarvine.instrumentation.frame_reloader.Finished", 0, 0, Py_TPFLAGS_DEFAULT,
                         kDoneSlots};

nb::object instance_of(nb::handle module, PyType_Spec &spec) {
    nb::object type = qn::c_type(spec);
    qn::keep(module, type);
    nb::object inst = nb::steal(PyObject_CallNoArgs(type.ptr())); // new reference
    if (!inst.is_valid()) throw nb::python_error();
    qn::keep(module, inst);
    return inst;
}

// ---- the live hooks

// Whether the calling thread is one of the runtime's own: fixed for the
// life of an OS thread once the threading module knows it.
thread_local signed char t_runtime_thread = -1;

bool on_runtime_thread() {
    if (t_runtime_thread >= 0) return t_runtime_thread == 1;
    nb::object mod = qn::kept_module("threading");
    nb::object active = nb::getattr(mod, "_active", nb::none());
    if (!PyDict_Check(active.ptr())) return false;
    nb::object key = nb::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
    PyObject *thread = PyDict_GetItemWithError(active.ptr(), key.ptr()); // borrowed
    if (!thread) {
        PyErr_Clear();
        return false; // not registered yet: asked again next time
    }
    bool runtime = utils::thread::is_runtime_thread(thread);
    t_runtime_thread = runtime ? 1 : 0;
    return runtime;
}

// A failure before a frame is tracked leaves it untracked; it is the
// runtime's, logged once, and never the program's.
void entry_failed(nb::python_error &e) {
    static bool logged = false;
    nb::object exc = qn::take_exception(e);
    if (logged) return;
    logged = true;
    qn::HandlingScope scope(exc);
    frame_hooks_logger().error("Frame context failed; frames stay untracked", {.exc_info = true});
}

// The context of a tracked frame: its exit steps run when the body ends
// without an exception.
struct Tracked {
    PyObject_HEAD
    PyObject *frame;    // the Frame record, owned
    PyObject *py_frame; // the instrumented frame, owned
    PyObject *locals;   // the frame's locals() where its body starts, owned
    bool is_async;
};
PyTypeObject *g_tracked_type = nullptr; // borrowed: the module keeps it

PyObject *tracked_enter(PyObject *, PyObject *) { Py_RETURN_NONE; }

void tracked_leave(PyObject *self, PyObject *exc_type) {
    Tracked *t = reinterpret_cast<Tracked *>(self);
    if (exc_type != Py_None || !t->frame) return;
    FrameHooks *hooks = live_hooks();
    if (!hooks) return;
    try {
        as_python([&] { hooks->leave(nb::handle(t->frame), nb::handle(t->py_frame), t->is_async); });
    } catch (nb::python_error &e) {
        // Only what the guard lets pass (an interrupt) goes on; it is no
        // failure of the user's code either, so it is not raised from here.
        PyObject *type = e.type().ptr();
        if (!PyErr_GivenExceptionMatches(type, PyExc_Exception)) {
            e.restore();
            PyErr_WriteUnraisable(self);
        }
    }
}

PyObject *tracked_exit(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    tracked_leave(self, nargs > 0 ? args[0] : Py_None);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_FALSE;
}
// An async frame awaits its mementos in the frame context's entry and in
// its exit: a C awaitable that calls each item's step in turn and awaits
// what it answers, forwarding the program's sends, throws and close to it
// as an await of the program's own would.
enum class StepKind : char { collect, clean };

struct Steps {
    PyObject_HEAD
    PyObject *items;    // collect: the integrations; clean: the mementos (a list, owned)
    PyObject *name;     // collect: the frame's full name
    PyObject *kept;     // collect: the mementos made so far (a list)
    PyObject *frame;    // the Frame record
    PyObject *py_frame; // the instrumented frame
    PyObject *locals;   // collect: where the mementos go
    PyObject *current;  // the iterator of the step being awaited
    Py_ssize_t next;
    StepKind kind;
    bool done;
};
PyTypeObject *g_steps_type = nullptr; // borrowed: the module keeps it

void steps_drop(Steps *s) {
    Py_CLEAR(s->items);
    Py_CLEAR(s->name);
    Py_CLEAR(s->kept);
    Py_CLEAR(s->frame);
    Py_CLEAR(s->py_frame);
    Py_CLEAR(s->locals);
    Py_CLEAR(s->current);
}

// A failure of a step is the runtime's, as in the plain frame context: the
// guards log it and the steps end there. False: it passes (an interrupt, a
// cancellation), and the error stays set for the program.
bool steps_swallow(Steps *s) {
    try {
        if (s->kind == StepKind::collect)
            return !errors::run_error_guarded([&] { errors::run_defensive([&] { throw nb::python_error(); }); });
        return !errors::run_error_guarded([&] { throw nb::python_error(); });
    } catch (nb::python_error &e) {
        e.restore();
        return false;
    }
}

// The steps are over: `complete` when each went through. Keeps the error
// that may be set.
void steps_finish(Steps *s, bool complete) {
    if (s->done) return;
    s->done = true;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (s->kind == StepKind::collect) {
        // No memento kept unless all of them were made.
        if (complete && s->kept && PyList_GET_SIZE(s->kept) > 0 &&
            PyObject_SetItem(s->locals, qn::name<"__mementos__">().ptr(), s->kept) < 0)
            steps_swallow(s) ? PyErr_Clear() : PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(s));
    } else if (FrameHooks *hooks = live_hooks()) {
        try {
            hooks->leave_finish(nb::handle(s->frame), nb::handle(s->py_frame), complete);
        } catch (nb::python_error &e) {
            e.restore();
            PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(s));
        }
    }
    steps_drop(s);
    PyErr_Restore(type, value, tb);
}

// The awaitable's iterator, or null with the error set. A value that is no
// awaitable is the step's result itself (a plain memento's clean-up).
PyObject *awaitable_iter(PyObject *result, bool &awaitable) {
    // A coroutine is sent to as it is, as the interpreter's await does.
    if (PyCoro_CheckExact(result)) {
        awaitable = true;
        return Py_NewRef(result);
    }
    PyAsyncMethods *am = Py_TYPE(result)->tp_as_async;
    awaitable = am && am->am_await;
    return awaitable ? am->am_await(result) : nullptr;
}

// The result of one step: a collected memento is kept when it is truthy.
bool steps_got(Steps *s, PyObject *result) {
    if (s->kind != StepKind::collect) return true;
    int truthy = PyObject_IsTrue(result);
    if (truthy < 0) return false;
    return !truthy || PyList_Append(s->kept, result) == 0;
}

// Runs the steps on until one suspends (its value, to be yielded) or all are
// over (null, no error) or an error goes to the program (null, error set).
// `thrown`: the program threw into the await (the error is set).
PyObject *steps_run(Steps *s, PyObject *sent, bool thrown) {
    // Over: a throw goes on as it came, anything else ends the await.
    if (s->done) return nullptr;
    while (true) {
        PyObject *result = nullptr;
        if (s->current) {
            PySendResult r;
            if (thrown) {
                thrown = false;
                PyObject *type, *value, *tb;
                PyErr_Fetch(&type, &value, &tb);
                PyErr_NormalizeException(&type, &value, &tb);
                PyObject *throw_fn = PyObject_GetAttr(s->current, qn::name<"throw">().ptr());
                if (!throw_fn) {
                    // Nothing to hand it to: it ends the steps as it came.
                    PyErr_Clear();
                    PyErr_Restore(type, value, tb);
                    steps_finish(s, false);
                    return nullptr;
                }
                result = PyObject_CallFunctionObjArgs(throw_fn, type, value, tb ? tb : Py_None, nullptr);
                Py_DECREF(throw_fn);
                Py_XDECREF(type);
                Py_XDECREF(tb);
                // What comes out but the exception thrown in is the step's own
                // failure (below); the thrown one goes on to the program.
                bool same = false;
                if (!result && value) {
                    PyObject *t, *v, *b;
                    PyErr_Fetch(&t, &v, &b);
                    PyErr_NormalizeException(&t, &v, &b);
                    same = v == value;
                    PyErr_Restore(t, v, b);
                }
                if (result) r = PYGEN_NEXT;
                else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    PyObject *t, *v, *b;
                    PyErr_Fetch(&t, &v, &b);
                    PyErr_NormalizeException(&t, &v, &b);
                    result = v ? Py_NewRef(reinterpret_cast<PyStopIterationObject *>(v)->value) : Py_NewRef(Py_None);
                    Py_XDECREF(t);
                    Py_XDECREF(v);
                    Py_XDECREF(b);
                    r = PYGEN_RETURN;
                } else {
                    // The step's own failure is logged; what the program threw
                    // (a cancellation) goes on to it all the same.
                    Py_CLEAR(s->current);
                    if (!same && steps_swallow(s) && value)
                        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(value)), value);
                    Py_XDECREF(value);
                    steps_finish(s, false);
                    return nullptr;
                }
                Py_XDECREF(value);
            } else {
                r = PyIter_Send(s->current, sent, &result);
            }
            sent = Py_None;
            if (r == PYGEN_NEXT) return result;
            Py_CLEAR(s->current);
            if (r == PYGEN_RETURN) {
                bool ok = steps_got(s, result);
                Py_DECREF(result);
                if (ok) continue;
            }
            steps_swallow(s);
            steps_finish(s, false);
            return nullptr;
        }
        if (thrown) {
            steps_finish(s, false);
            return nullptr;
        }
        if (s->next >= PyList_GET_SIZE(s->items)) {
            steps_finish(s, true);
            return nullptr;
        }
        PyObject *item = PyList_GET_ITEM(s->items, s->next++); // borrowed
        result = s->kind == StepKind::collect
                     ? PyObject_CallMethodOneArg(item, qn::name<"create_async_memento">().ptr(), s->name)
                     : PyObject_CallMethodNoArgs(item, qn::name<"clean_up">().ptr());
        bool ok = result != nullptr;
        if (ok) {
            bool awaitable = false;
            PyObject *it = awaitable_iter(result, awaitable);
            if (!awaitable) ok = steps_got(s, result);
            else if (!it) ok = false;
            else s->current = it;
            Py_DECREF(result);
        }
        if (ok) continue;
        steps_swallow(s);
        steps_finish(s, false);
        return nullptr;
    }
}

PyObject *steps_await(PyObject *self) { return Py_NewRef(self); }
PyObject *steps_iternext(PyObject *self) { return steps_run(reinterpret_cast<Steps *>(self), Py_None, false); }
PyObject *steps_send(PyObject *self, PyObject *value) {
    PyObject *out = steps_run(reinterpret_cast<Steps *>(self), value, false);
    if (!out && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return out;
}
PyObject *steps_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject *type = args[0], *value = nargs > 1 ? args[1] : Py_None, *tb = nargs > 2 ? args[2] : Py_None;
    if (PyExceptionInstance_Check(type)) {
        value = type;
        type = reinterpret_cast<PyObject *>(Py_TYPE(value));
    }
    PyErr_Restore(Py_NewRef(type), Py_NewRef(value), tb == Py_None ? nullptr : Py_NewRef(tb));
    PyObject *out = steps_run(reinterpret_cast<Steps *>(self), Py_None, true);
    if (!out && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return out;
}
PyObject *steps_close(PyObject *self, PyObject *) {
    Steps *s = reinterpret_cast<Steps *>(self);
    if (s->current) {
        PyObject *current = s->current;
        s->current = nullptr;
        PyObject *close = PyObject_GetAttr(current, qn::name<"close">().ptr());
        PyObject *r = close ? PyObject_CallNoArgs(close) : nullptr;
        Py_XDECREF(close);
        Py_DECREF(current);
        if (!r) {
            // A memento that fights its close is the runtime's failure; the
            // close goes on.
            if (close && !steps_swallow(s)) {
                steps_finish(s, false);
                return nullptr;
            }
            PyErr_Clear();
        }
        Py_XDECREF(r);
    }
    steps_finish(s, false);
    Py_RETURN_NONE;
}
int steps_traverse(PyObject *self, visitproc visit, void *arg) {
    Steps *s = reinterpret_cast<Steps *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->items);
    Py_VISIT(s->name);
    Py_VISIT(s->kept);
    Py_VISIT(s->frame);
    Py_VISIT(s->py_frame);
    Py_VISIT(s->locals);
    Py_VISIT(s->current);
    return 0;
}
int steps_clear(PyObject *self) {
    steps_drop(reinterpret_cast<Steps *>(self));
    return 0;
}
void steps_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    steps_drop(reinterpret_cast<Steps *>(self));
    type->tp_free(self);
    Py_DECREF(type);
}
PyMethodDef kStepsMethods[] = {
    {"send", steps_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(steps_throw)), METH_FASTCALL, nullptr},
    {"close", steps_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot kStepsSlots[] = {
    {Py_am_await, reinterpret_cast<void *>(steps_await)},
    {Py_tp_iter, reinterpret_cast<void *>(steps_await)},
    {Py_tp_iternext, reinterpret_cast<void *>(steps_iternext)},
    {Py_tp_methods, kStepsMethods},
    {Py_tp_traverse, reinterpret_cast<void *>(steps_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(steps_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(steps_dealloc)},
    {0, nullptr},
};
PyType_Spec kStepsSpec = {"quillon.tarvine.instrumentation.frame_reloader.MementoSteps", sizeof(Steps), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kStepsSlots};

PyObject *make_steps(StepKind kind, PyObject *items, PyObject *frame, PyObject *py_frame) {
    Steps *s = PyObject_GC_New(Steps, g_steps_type);
    if (!s) return nullptr;
    s->items = Py_NewRef(items);
    s->name = nullptr;
    s->kept = nullptr;
    s->frame = Py_NewRef(frame);
    s->py_frame = Py_XNewRef(py_frame);
    s->locals = nullptr;
    s->current = nullptr;
    s->next = 0;
    s->kind = kind;
    s->done = false;
    PyObject_GC_Track(s);
    return reinterpret_cast<PyObject *>(s);
}

// The collection of a frame's async mementos into `locals`: a finished
// awaitable when there is nothing to ask.
nb::object collecting(FrameHooks &hooks, nb::handle locals, nb::handle frame, nb::handle py_frame) {
    nb::object name;
    nb::object sources = hooks.async_memento_sources(frame, name);
    if (!sources.is_valid() || PyList_GET_SIZE(sources.ptr()) == 0) return nb::borrow(g_done);
    nb::object made = nb::steal(make_steps(StepKind::collect, sources.ptr(), frame.ptr(), py_frame.ptr()));
    if (!made.is_valid()) throw nb::python_error();
    Steps *s = reinterpret_cast<Steps *>(made.ptr());
    s->name = Py_NewRef(name.ptr());
    s->locals = Py_NewRef(locals.ptr());
    s->kept = PyList_New(0);
    if (!s->kept) throw nb::python_error();
    return made;
}

// Entering: the integrations' async mementos, awaited.
PyObject *tracked_aenter(PyObject *self, PyObject *) {
    Tracked *t = reinterpret_cast<Tracked *>(self);
    FrameHooks *hooks = live_hooks();
    if (!hooks || !t->frame || !t->locals) return Py_NewRef(g_done);
    try {
        return collecting(*hooks, nb::handle(t->locals), nb::handle(t->frame), nb::handle(t->py_frame)).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

// Leaving normally: the exit steps, with the mementos' clean-ups awaited.
PyObject *tracked_aexit(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    Tracked *t = reinterpret_cast<Tracked *>(self);
    PyObject *exc_type = nargs > 0 ? args[0] : Py_None;
    if (exc_type != Py_None || !t->frame) return Py_NewRef(g_done);
    FrameHooks *hooks = live_hooks();
    if (!hooks) return Py_NewRef(g_done);
    try {
        nb::object mementos = hooks->leave_start(nb::handle(t->frame), nb::handle(t->py_frame), true);
        if (PyList_GET_SIZE(mementos.ptr()) == 0) {
            hooks->leave_finish(nb::handle(t->frame), nb::handle(t->py_frame), true);
            return Py_NewRef(g_done);
        }
        PyObject *made = make_steps(StepKind::clean, mementos.ptr(), t->frame, t->py_frame);
        if (!made) throw nb::python_error();
        return made;
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}
int tracked_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<Tracked *>(self)->frame);
    Py_VISIT(reinterpret_cast<Tracked *>(self)->py_frame);
    Py_VISIT(reinterpret_cast<Tracked *>(self)->locals);
    return 0;
}
int tracked_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<Tracked *>(self)->frame);
    Py_CLEAR(reinterpret_cast<Tracked *>(self)->py_frame);
    Py_CLEAR(reinterpret_cast<Tracked *>(self)->locals);
    return 0;
}
void tracked_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    tracked_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}
PyMethodDef kTrackedMethods[] = {
    {"__enter__", tracked_enter, METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tracked_exit)), METH_FASTCALL, nullptr},
    {"__aenter__", tracked_aenter, METH_NOARGS, nullptr},
    {"__aexit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tracked_aexit)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot kTrackedSlots[] = {
    {Py_tp_methods, kTrackedMethods},
    {Py_tp_traverse, reinterpret_cast<void *>(tracked_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(tracked_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(tracked_dealloc)},
    {0, nullptr},
};
PyType_Spec kTrackedSpec = {"quillon.tarvine.instrumentation.frame_reloader.TrackedFrameContext", sizeof(Tracked), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kTrackedSlots};

// __frame_context__(path, first_line, last_line, name, frame_locals): the
// entry steps run in this call, made straight from the instrumented frame,
// so PyEval_GetFrame() is that frame.
PyObject *context_for(PyObject *const *args, size_t nargsf, bool is_async) {
    PyObject *shared = is_async ? g_async_context : g_context;
    FrameHooks *hooks = live_hooks();
    if (!hooks || PyVectorcall_NARGS(nargsf) != 5) return Py_NewRef(shared);
    try {
        nb::object entered;
        bool runtime = false;
        as_python([&] {
            runtime = on_runtime_thread();
            if (!runtime) entered = hooks->enter(args, is_async);
        });
        if (runtime) return Py_NewRef(shared);
        if (!entered.is_valid()) return Py_NewRef(shared);
        Tracked *t = PyObject_GC_New(Tracked, g_tracked_type);
        if (!t) throw nb::python_error();
        t->frame = Py_NewRef(PyTuple_GET_ITEM(entered.ptr(), 0));
        t->py_frame = Py_NewRef(PyTuple_GET_ITEM(entered.ptr(), 1));
        t->locals = Py_NewRef(args[4]);
        t->is_async = is_async;
        PyObject_GC_Track(t);
        return reinterpret_cast<PyObject *>(t);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) {
            e.restore();
            return nullptr;
        }
        // Near the recursion limit the frame goes untracked, and fails where
        // the plain program fails.
        if (e.matches(PyExc_RecursionError)) return Py_NewRef(shared);
        entry_failed(e);
        return Py_NewRef(shared);
    }
}
PyObject *frame_context(PyObject *, PyObject *const *args, size_t nargsf, PyObject *) {
    return context_for(args, nargsf, false);
}
PyObject *frame_context_async(PyObject *, PyObject *const *args, size_t nargsf, PyObject *) {
    return context_for(args, nargsf, true);
}

// Runs `body` as a hook of the user's code: a failure is the runtime's
// (logged by the error guard) and the hook answers `fallback`.
template <class F>
PyObject *guarded_hook(PyObject *fallback, F &&body) {
    try {
        nb::object result;
        if (!errors::run_error_guarded([&] { as_python([&] { result = body(); }); }) || !result.is_valid())
            return Py_NewRef(fallback);
        return result.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

// __vd_on_exception__(first_line, last_line, name, exception, traceback):
// a module body ended early is no failure; otherwise the hold decision.
PyObject *on_exception(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs >= 4 && g_return_from_module && PyObject_TypeCheck(args[3], reinterpret_cast<PyTypeObject *>(g_return_from_module))) {
        PyObject *exc = args[3]; // borrowed
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), Py_NewRef(exc),
                      PyException_GetTraceback(exc)); // steals the three
        return nullptr;
    }
    FrameHooks *hooks = live_hooks();
    if (!hooks || nargs != 5) Py_RETURN_FALSE;
    // Out of stack or memory: nothing could be shown of the frame, and
    // anything the decision ran would fail in turn; it goes on as it would.
    if (PyErr_GivenExceptionMatches(args[3], PyExc_RecursionError) ||
        PyErr_GivenExceptionMatches(args[3], PyExc_MemoryError))
        Py_RETURN_FALSE;
    PyFrameObject *caller = PyEval_GetFrame(); // borrowed
    return guarded_hook(Py_None, [&] {
        return hooks->on_escaped_exception(caller, nb::handle(args[0]), nb::handle(args[1]), nb::handle(args[2]),
                                           nb::handle(args[3]), nb::handle(args[4]));
    });
}

// Polled by a held frame after each pause: no hold without live hooks.
PyObject *is_exception_accepted(PyObject *, PyObject *exc) {
    FrameHooks *hooks = live_hooks();
    if (!hooks) Py_RETURN_TRUE;
    return PyBool_FromLong(hooks->is_exception_accepted(nb::handle(exc)));
}

PyObject *on_module_frame_start(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    FrameHooks *hooks = live_hooks();
    if (!hooks || nargs != 3) Py_RETURN_NONE;
    PyFrameObject *caller = PyEval_GetFrame(); // borrowed
    return guarded_hook(Py_None, [&] {
        hooks->on_module_frame_start(caller, nb::handle(args[0]), nb::handle(args[1]), nb::handle(args[2]));
        return nb::none();
    });
}

// Runs the statement unless it ran already in this execution of the
// frame; a failure of the runtime runs it, as the plain program would.
PyObject *should_execute_no_reload(PyObject *, PyObject *key) {
    FrameHooks *hooks = live_hooks();
    if (!hooks) Py_RETURN_TRUE;
    PyFrameObject *caller = PyEval_GetFrame(); // borrowed
    return guarded_hook(Py_True, [&] { return nb::bool_(hooks->should_execute_no_reload(caller, nb::handle(key))); });
}

// The value `name` has in the root frame of this execution, or None.
PyObject *get_root_assign_target(PyObject *, PyObject *name) {
    FrameHooks *hooks = live_hooks();
    PyFrameObject *caller = PyEval_GetFrame(); // borrowed
    if (!caller) Py_RETURN_NONE;
    return guarded_hook(Py_None, [&] {
        if (hooks) return hooks->get_root_assign_target(caller, nb::handle(name));
        nb::object locals = qn::compat::frame_locals(nb::handle(reinterpret_cast<PyObject *>(caller)));
        PyObject *value = PyObject_GetItem(locals.ptr(), name); // new reference
        if (!value) {
            PyErr_Clear();
            return nb::none();
        }
        return nb::steal(value);
    });
}

template <typename F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef kHooks[] = {
    {"on_escaped_exception", as_cfunction(on_exception), METH_FASTCALL, nullptr},
    {"is_exception_accepted", is_exception_accepted, METH_O, nullptr},
    {"on_module_frame_start", as_cfunction(on_module_frame_start), METH_FASTCALL, nullptr},
    {"should_execute_no_reload", should_execute_no_reload, METH_O, nullptr},
    {"get_root_assign_target", get_root_assign_target, METH_O, nullptr},
};

// Hook name (injected-name table) -> function of kHooks, in registration order.
constexpr std::pair<const char *, const char *> kRegistrations[] = {
    {"ON_EXCEPTION", "on_escaped_exception"},
    {"IS_EXCEPTION_ACCEPTED", "is_exception_accepted"},
    {"ON_MODULE_FRAME_START", "on_module_frame_start"},
    {"FRAME_CONTEXT", "frame_context"},
    {"FRAME_CONTEXT_ASYNC", "frame_context_async"},
    {"TRACK_EXCEPTIONS", "track_exceptions"},
    {"SHOULD_EXECUTE_NO_RELOAD", "should_execute_no_reload"},
    {"GET_ROOT_ASSIGN_TARGET", "get_root_assign_target"},
};

const char *hook_name(const char *constant) {
    for (auto &[c, text] : builtin_hooks::kNames)
        if (std::string_view(c) == constant) return text;
    throw std::logic_error(std::string("no injected name ") + constant);
}

} // namespace

nb::object collect_mementos_async(FrameHooks &hooks, nb::handle frame_locals, nb::handle frame) {
    return collecting(hooks, frame_locals, frame, nb::none());
}

void make_frame_hooks(nb::module_ &m) {
    g_context = instance_of(m, kContextSpec).ptr();
    g_async_context = instance_of(m, kAsyncContextSpec).ptr();
    g_done = instance_of(m, kDoneSpec).ptr();
    g_empty_context = instance_of(m, kEmptyContextSpec).ptr();
    nb::setattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(g_context))), "__enter__", direct(m, returns_none));
    nb::setattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(g_context))), "__exit__", direct(m, returns_false));
    nb::handle async_type(reinterpret_cast<PyObject *>(Py_TYPE(g_async_context)));
    nb::setattr(async_type, "__aenter__", direct(m, returns_done));
    nb::setattr(async_type, "__aexit__", direct(m, returns_done));
    nb::dict hooks;
    g_tracked_type = reinterpret_cast<PyTypeObject *>(qn::keep(m, qn::c_type(kTrackedSpec)).ptr());
    g_steps_type = reinterpret_cast<PyTypeObject *>(qn::keep(m, qn::c_type(kStepsSpec)).ptr());
    exception_tracking::init(m);
    // An untracked frame enters and leaves the one shared context.
    hooks["frame_context"] = direct(m, frame_context);
    hooks["frame_context_async"] = direct(m, frame_context_async);
    hooks["track_exceptions"] = exception_tracking::track_exceptions_type();
    hooks["locals"] = direct(m, caller_locals);
    nb::object module_name = nb::steal(PyModule_GetNameObject(m.ptr()));
    if (!module_name.is_valid()) throw nb::python_error();
    for (PyMethodDef &def : kHooks) {
        nb::object fn = nb::steal(PyCFunction_NewEx(&def, nullptr, module_name.ptr())); // new reference
        if (!fn.is_valid()) throw nb::python_error();
        hooks[def.ml_name] = fn;
    }
    if (PyModule_AddObjectRef(m.ptr(), "_frame_hooks", hooks.ptr()) < 0) throw nb::python_error();
    g_hooks = qn::keep(m, hooks).ptr();
    // An ordinary C-level context manager, for measuring the hooks' floor.
    if (PyModule_AddObjectRef(m.ptr(), "_empty_context", g_empty_context) < 0) throw nb::python_error();
}

void register_frame_hooks(nb::handle module) {
    if (!g_return_from_module) g_return_from_module = qn::keep(module, seams::return_from_module_class()).ptr();
    nb::handle hooks(g_hooks);
    for (auto &[constant, function] : kRegistrations) builtin_hooks::define(hook_name(constant), hooks[function]);
    builtin_hooks::define(builtin_hooks::kLocals, hooks["locals"]);
}

} // namespace quillon::tarvine::instrumentation::frame_reloader
