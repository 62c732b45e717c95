#include "tarvine/builtin_hooks.hpp"

#include "module_names.hpp"
#include "qn/compat/dict_version.hpp"
#include "qn/compat/instance_dict.hpp"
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
    // Read straight from the instance dict (the class defines no attribute
    // of that name), and again only once the dict has changed: every
    // executed import statement asks.
    static PyObject *seen_dict = nullptr; // borrowed: only compared
    static uint64_t seen_version = 0;
    static PyObject *seen_core = nullptr; // borrowed: the dict holds it while its version stands
    if (!g_injected) return nullptr;
    PyObject **slot = qn::compat::instance_dict_slot(g_injected); // the class keeps its dict at a fixed offset
    PyObject *dict = slot ? *slot : qn::compat::instance_dict(g_injected); // borrowed
    if (!dict) return nullptr;
    uint64_t version = qn::compat::dict_version(dict);
    if (dict == seen_dict && version == seen_version) return seen_core;
    PyObject *core = PyDict_GetItemWithError(dict, g_core_name); // borrowed
    if (!core && PyErr_Occurred()) {
        PyErr_Clear();
        return nullptr;
    }
    seen_dict = dict;
    seen_version = version;
    seen_core = core == Py_None ? nullptr : core;
    return seen_core;
}

} // namespace quillon::tarvine::builtin_hooks
