#include "tarvine/builtin_hooks.hpp"

#include "qn/module.hpp"

namespace quillon::tarvine::builtin_hooks {

namespace {
// Deliberately immortal: builtins holds it for the life of the interpreter.
PyObject *g_injected = nullptr;
PyObject *g_core_name = nullptr; // interned "__vd_core__"
} // namespace

void set_injected(nb::handle instance) {
    g_injected = instance.inc_ref().ptr();
    g_core_name = PyUnicode_InternFromString(kCore);
}

nb::object injected() {
    if (!g_injected) qn::import("quillon.tarvine.builtin_hooks");
    return nb::borrow(g_injected);
}

void define(const char *name, nb::handle val) {
    if (PyObject_SetAttrString(injected().ptr(), name, val.ptr()) < 0) throw nb::python_error();
}

nb::object registered(const char *name) { return nb::getattr(injected(), name, nb::none()); }

PyObject *registered_core() {
    if (!g_injected) return nullptr;
    PyObject *core = PyObject_GenericGetAttr(g_injected, g_core_name); // new reference
    if (!core) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(core); // still held by the namespace
    return core == Py_None ? nullptr : core;
}

} // namespace quillon::tarvine::builtin_hooks
