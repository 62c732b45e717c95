// The frame hooks instrumented code calls, in the least form that lets it run:
// frame contexts that enter and leave, exception hooks that never hold the
// frame, statement guards that always run the statement. They are C types
// with C methods: the frame context is entered and left on every call of an
// instrumented function.
#include "tarvine/instrumentation/frame_reloader.hpp"

#include "tarvine/builtin_hooks.hpp"

#include "qn/compat/frame_access.hpp"

#include <structmember.h>
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "seams.hpp"

namespace quillon::tarvine::instrumentation::frame_reloader {

namespace {

// Borrowed; the module keeps them (qn::keep).
PyObject *g_context = nullptr;       // the one synchronous context, entered and left
PyObject *g_async_context = nullptr; // the one asynchronous context
PyObject *g_done = nullptr;          // an awaitable that is already finished
PyObject *g_empty_context = nullptr; // an ordinary C context manager (methods), for comparison
PyObject *g_return_from_module = nullptr;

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
        nb::object type = nb::steal(PyType_FromSpec(&kDirectSpec)); // new reference
        if (!type.is_valid()) throw nb::python_error();
        g_direct_type = qn::keep(module, type).ptr();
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
PyObject *returns_context(PyObject *, PyObject *const *, size_t, PyObject *) { return Py_NewRef(g_context); }
PyObject *returns_async_context(PyObject *, PyObject *const *, size_t, PyObject *) {
    return Py_NewRef(g_async_context);
}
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
    nb::object type = nb::steal(PyType_FromSpec(&spec)); // new reference
    if (!type.is_valid()) throw nb::python_error();
    qn::keep(module, type);
    nb::object inst = nb::steal(PyObject_CallNoArgs(type.ptr())); // new reference
    if (!inst.is_valid()) throw nb::python_error();
    qn::keep(module, inst);
    return inst;
}

// __vd_on_exception__(first_line, last_line, name, exception, traceback):
// a module body ended early is no failure; nothing else is held.
PyObject *on_exception(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs >= 4 && g_return_from_module && PyObject_TypeCheck(args[3], reinterpret_cast<PyTypeObject *>(g_return_from_module))) {
        PyObject *exc = args[3]; // borrowed
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), Py_NewRef(exc),
                      PyException_GetTraceback(exc)); // steals the three
        return nullptr;
    }
    Py_RETURN_FALSE;
}

// No frame is held, so nothing waits for acceptance.
PyObject *is_exception_accepted(PyObject *, PyObject *) { Py_RETURN_TRUE; }
PyObject *on_module_frame_start(PyObject *, PyObject *const *, Py_ssize_t) { Py_RETURN_NONE; }
// Without restarted frames every execution is its own root: guarded
// statements run each time.
PyObject *should_execute_no_reload(PyObject *, PyObject *) { Py_RETURN_TRUE; }

// The value `name` has in the calling frame (its own root), or None.
PyObject *get_root_assign_target(PyObject *, PyObject *name) {
    try {
        nb::object frame = qn::compat::current_frame();
        if (frame.is_none()) Py_RETURN_NONE;
        nb::object locals = qn::compat::frame_locals(frame);
        PyObject *value = PyObject_GetItem(locals.ptr(), name); // new reference
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        return value;
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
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
    // __frame_context__(path, first_line, last_line, name, frame_locals) and
    // the async form: no frame is recorded yet, so one shared context serves
    // every call. __vd__track_exceptions__(*types): nothing decides on held
    // exceptions yet, so the accepted types need not be kept.
    hooks["frame_context"] = direct(m, returns_context);
    hooks["frame_context_async"] = direct(m, returns_async_context);
    hooks["track_exceptions"] = direct(m, returns_context);
    hooks["locals"] = direct(m, caller_locals);
    for (PyMethodDef &def : kHooks) {
        nb::object fn = nb::steal(PyCFunction_NewEx(&def, nullptr, m.attr("__name__").ptr())); // new reference
        if (!fn.is_valid()) throw nb::python_error();
        hooks[def.ml_name] = fn;
    }
    m.attr("_frame_hooks") = hooks;
    // An ordinary C-level context manager, for measuring the hooks' floor.
    m.attr("_empty_context") = nb::handle(g_empty_context);
}

void register_frame_hooks(nb::handle module) {
    if (!g_return_from_module) g_return_from_module = qn::keep(module, seams::return_from_module_class()).ptr();
    nb::object hooks = module.attr("_frame_hooks");
    for (auto &[constant, function] : kRegistrations) builtin_hooks::define(hook_name(constant), hooks[function]);
    builtin_hooks::define(builtin_hooks::kLocals, hooks["locals"]);
}

} // namespace quillon::tarvine::instrumentation::frame_reloader
