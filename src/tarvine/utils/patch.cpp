#include "tarvine/utils/patch.hpp"

#include "qn/pylib.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "module_names.hpp"
#include "seams.hpp"

namespace quillon::tarvine::utils::patch {

PatchRegistry::PatchRegistry() : patched(nb::steal(PySet_New(nullptr))) {}

bool PatchRegistry::is_patched(nb::handle function) const {
    int r = PySet_Contains(patched.ptr(), function.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Skips only when this very attribute already holds the replacement: one
// replacement may be installed on several targets.
void PatchRegistry::patch(nb::handle subject, nb::handle attr_name, nb::handle function) {
    if (is_patched(function)) {
        nb::object now = nb::getattr(subject, attr_name, nb::none());
        if (now.ptr() == function.ptr()) return;
    }
    nb::setattr(subject, attr_name, function);
    if (PySet_Add(patched.ptr(), function.ptr()) < 0) throw nb::python_error();
}

void PatchRegistry::with_globals(nb::handle target, nb::handle source, nb::handle extra_globals) {
    if (is_patched(target)) return;
    // What reading __code__ off anything but a function raises.
    for (nb::handle f : {target, source})
        if (!PyFunction_Check(f.ptr()))
            PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '__code__'", Py_TYPE(f.ptr())->tp_name),
                throw nb::python_error();
    nb::object code = nb::borrow(PyFunction_GetCode(target.ptr()));       // borrowed
    nb::object globals = nb::borrow(PyFunction_GetGlobals(target.ptr())); // borrowed
    nb::object copy = qn::checked_new(PyFunction_New(code.ptr(), globals.ptr()));
    nb::object new_code = nb::borrow(PyFunction_GetCode(source.ptr())); // borrowed
    // Refuse a code swap the interpreter would refuse, before any global is
    // merged into the target's module.
    size_t have = nb::len(qn::checked_new(PyCode_GetFreevars(reinterpret_cast<PyCodeObject *>(code.ptr()))));
    size_t want = nb::len(qn::checked_new(PyCode_GetFreevars(reinterpret_cast<PyCodeObject *>(new_code.ptr()))));
    if (have != want) {
        nb::str msg = nb::str("{}() requires a code object with {} free vars, not {}")
                          .format(target.attr("__name__"), have, want);
        qn::raise<qn::ValueError>(msg.c_str());
    }
    nb::dict merged;
    if (PyDict_Merge(merged.ptr(), extra_globals.ptr(), 1) < 0) throw nb::python_error();
    merged["__vd_globals__"] = nb::borrow(PyFunction_GetGlobals(source.ptr())); // borrowed
    merged["__vd_orig__"] = copy;
    if (PyDict_Update(globals.ptr(), merged.ptr()) < 0) throw nb::python_error();
    nb::setattr(target, "__code__", new_code);
    if (PySet_Add(patched.ptr(), target.ptr()) < 0) throw nb::python_error();
}

namespace {
PatchRegistry *g_shared = nullptr; // owned by the module
} // namespace

void set_shared_registry(PatchRegistry *registry) { g_shared = registry; }

PatchRegistry &shared_registry() {
    if (!g_shared) seams::own_module(modules::tarvine_utils_patch);
    return *g_shared;
}

} // namespace quillon::tarvine::utils::patch
