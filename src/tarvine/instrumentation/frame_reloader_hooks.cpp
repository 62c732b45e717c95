// The frame hooks instrumented code calls, in the least form that lets it run:
// frame contexts that enter and leave, exception hooks that never hold the
// frame, statement guards that always run the statement. They are C types
// with C methods: the frame context is entered and left on every call of an
// instrumented function.
#include "tarvine/instrumentation/frame_reloader.hpp"

#include "tarvine/builtin_hooks.hpp"

#include "qn/compat/frame_access.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "seams.hpp"

namespace quillon::tarvine::instrumentation::frame_reloader {

namespace {

// Borrowed; the module keeps them (qn::keep).
PyObject *g_context = nullptr;       // the one synchronous context, entered and left
PyObject *g_async_context = nullptr; // the one asynchronous context
PyObject *g_done = nullptr;          // an awaitable that is already finished
PyObject *g_return_from_module = nullptr;

PyObject *context_enter(PyObject *, PyObject *) { Py_RETURN_NONE; }
PyObject *context_exit(PyObject *, PyObject *const *, Py_ssize_t) { Py_RETURN_FALSE; }
PyObject *context_aenter(PyObject *, PyObject *) { return Py_NewRef(g_done); }
PyObject *context_aexit(PyObject *, PyObject *const *, Py_ssize_t) { return Py_NewRef(g_done); }

PyMethodDef kContextMethods[] = {
    {"__enter__", context_enter, METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(context_exit)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kAsyncContextMethods[] = {
    {"__aenter__", context_aenter, METH_NOARGS, nullptr},
    {"__aexit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(context_aexit)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Awaiting it finishes at once with None: its iterator is exhausted.
PyObject *done_await(PyObject *self) { return Py_NewRef(self); }
PyObject *done_next(PyObject *) { return nullptr; }

PyType_Slot kContextSlots[] = {{Py_tp_methods, kContextMethods}, {0, nullptr}};
PyType_Slot kAsyncContextSlots[] = {{Py_tp_methods, kAsyncContextMethods}, {0, nullptr}};
PyType_Slot kDoneSlots[] = {{Py_am_await, reinterpret_cast<void *>(done_await)},
                            {Py_tp_iter, reinterpret_cast<void *>(done_await)},
                            {Py_tp_iternext, reinterpret_cast<void *>(done_next)},
                            {0, nullptr}};

PyType_Spec kContextSpec = {"quillon.tarvine.instrumentation.frame_reloader.FrameContext", 0, 0,
                            Py_TPFLAGS_DEFAULT, kContextSlots};
PyType_Spec kAsyncContextSpec = {"quillon.tarvine.instrumentation.frame_reloader.AsyncFrameContext", 0, 0,
                                 Py_TPFLAGS_DEFAULT, kAsyncContextSlots};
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

// __frame_context__(path, first_line, last_line, name, frame_locals) and the
// async form: the frame is not recorded yet, so one shared context serves
// every call.
PyObject *frame_context(PyObject *, PyObject *const *, Py_ssize_t) { return Py_NewRef(g_context); }
PyObject *frame_context_async(PyObject *, PyObject *const *, Py_ssize_t) { return Py_NewRef(g_async_context); }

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

// __vd__track_exceptions__(*types): nothing decides on held exceptions yet,
// so the accepted types need not be kept.
PyObject *track_exceptions(PyObject *, PyObject *const *, Py_ssize_t) { return Py_NewRef(g_context); }

template <typename F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef kHooks[] = {
    {"frame_context", as_cfunction(frame_context), METH_FASTCALL, nullptr},
    {"frame_context_async", as_cfunction(frame_context_async), METH_FASTCALL, nullptr},
    {"on_escaped_exception", as_cfunction(on_exception), METH_FASTCALL, nullptr},
    {"is_exception_accepted", is_exception_accepted, METH_O, nullptr},
    {"on_module_frame_start", as_cfunction(on_module_frame_start), METH_FASTCALL, nullptr},
    {"should_execute_no_reload", should_execute_no_reload, METH_O, nullptr},
    {"get_root_assign_target", get_root_assign_target, METH_O, nullptr},
    {"track_exceptions", as_cfunction(track_exceptions), METH_FASTCALL, nullptr},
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
    nb::dict hooks;
    for (PyMethodDef &def : kHooks) {
        nb::object fn = nb::steal(PyCFunction_NewEx(&def, nullptr, m.attr("__name__").ptr())); // new reference
        if (!fn.is_valid()) throw nb::python_error();
        hooks[def.ml_name] = fn;
    }
    m.attr("_frame_hooks") = hooks;
    // The context objects themselves, for measuring the hooks' floor.
    m.attr("_empty_context") = nb::handle(g_context);
}

void register_frame_hooks(nb::handle module) {
    if (!g_return_from_module) g_return_from_module = qn::keep(module, seams::return_from_module_class()).ptr();
    nb::object hooks = module.attr("_frame_hooks");
    for (auto &[constant, function] : kRegistrations) builtin_hooks::define(hook_name(constant), hooks[function]);
    builtin_hooks::define(builtin_hooks::kLocals, nb::handle(PyDict_GetItemString(PyEval_GetBuiltins(), "locals")));
}

} // namespace quillon::tarvine::instrumentation::frame_reloader
