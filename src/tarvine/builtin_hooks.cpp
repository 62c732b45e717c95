#include "tarvine/builtin_hooks.hpp"

#include "module_names.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"

namespace quillon::tarvine::builtin_hooks {

namespace {
// Borrowed: builtins and the module hold it; its destructor clears this.
PyObject *g_injected = nullptr;
InjectedNames *g_injected_cpp = nullptr;
PyObject *g_core_name = nullptr; // interned "__vd_core__"
} // namespace

InjectedNames::~InjectedNames() {
    if (g_injected_cpp == this) {
        g_injected_cpp = nullptr;
        g_injected = nullptr;
    }
}

void set_injected(nb::handle instance) {
    g_injected = instance.ptr();
    g_injected_cpp = nb::inst_ptr<InjectedNames>(instance);
    if (!g_core_name) g_core_name = PyUnicode_InternFromString(kCore); // interned, immortal
}

nb::object injected() {
    if (!g_injected) qn::import(modules::tarvine_builtin_hooks);
    if (!g_injected) qn::raise<qn::RuntimeError>("the injected namespace is gone");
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
