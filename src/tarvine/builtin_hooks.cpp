/*
 * Keeps a borrowed pointer to the injected namespace and reads or writes hooks as its attributes.
 * The module's init hands the instance to set_injected; injected() asks for that module while the
 * pointer is still null.
 */
#include "tarvine/builtin_hooks.hpp"

#include "module_names.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "seams.hpp"

namespace quillon::tarvine::builtin_hooks {

using detail::g_core_name;
using detail::g_injected;

namespace {
InjectedNames *g_injected_cpp = nullptr;
} // namespace

InjectedNames::~InjectedNames() {
    // Python code can construct further instances, so only the end of the recorded one may clear
    // the pointers.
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
    if (!g_injected) quillon::seams::own_module(modules::tarvine_builtin_hooks);
    if (!g_injected) qn::raise<qn::RuntimeError>("the injected namespace is gone");
    return nb::borrow(g_injected);
}

void define(const char *name, nb::handle val) {
    if (PyObject_SetAttrString(injected().ptr(), name, val.ptr()) < 0) throw nb::python_error();
}

nb::object registered(const char *name) { return nb::getattr(injected(), name, nb::none()); }

namespace detail {
PyObject *g_injected = nullptr;
PyObject *g_core_name = nullptr;
SeenCore g_seen;

PyObject *read_registered_core(PyObject *dict) {
    PyObject *core = PyDict_GetItemWithError(dict, g_core_name); // borrowed
    if (!core && PyErr_Occurred()) {
        // The error is dropped and g_seen left alone, so the next call tries again.
        PyErr_Clear();
        return nullptr;
    }
    // A missing key is remembered as null, just like None, so repeated asks skip the lookup until
    // the dict changes.
    g_seen = {dict, qn::compat::dict_version(dict), core == Py_None ? nullptr : core};
    return g_seen.core;
}
} // namespace detail

} // namespace quillon::tarvine::builtin_hooks
