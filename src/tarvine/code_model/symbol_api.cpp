// The table of the symbol-model operations quillon.fast's analysis calls
// (see symbol_model_api.hpp): each entry makes or links the model's records in
// C++, the classes' own initialisers and add_child run directly.
#include "tarvine/code_model/symbol_api.hpp"
#include "tarvine/code_model/symbol_model.hpp"

#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/record.hpp"
#include "seams.hpp"
#include "symbol_model_api.hpp"

namespace quillon::tarvine::code_model::symbol_model {

namespace {

namespace rec = qn::record;

// Runs the callable under status_of and returns what it made as a new reference that the caller
// owns. The status tells success from failure: below zero the answer is null, whatever the
// callable had got to.
template <class F>
PyObject *object_or_null(F &&f) {
    PyObject *result = nullptr;
    if (seams::status_of([&] {
            result = f().release().ptr();
            return 0;
        }) < 0)
        return nullptr;
    return result;
}

// Vectorcall layout: one positional argument, the node, followed by the value that kwnames labels
// `lines`. The count passed is therefore 1, although the array holds two.
PyObject *api_make_node_info(PyObject *kind, PyObject *node, PyObject *lines) {
    return object_or_null([&] {
        nb::object info_type = rec::get(kind, qn::name<"node_info_type">());
        PyObject *args[] = {node, lines};
        static nb::handle kwnames = qn::immortal(nb::make_tuple(qn::name<"lines">()));
        return rec::make(info_type, args, 1, kwnames.ptr());
    });
}

// The kernel member is used only when set; otherwise the attribute is read, which also serves
// records without a kernel.
PyObject *api_node_info_options(PyObject *info) {
    return object_or_null([&] {
        if (NodeInfoKernel *k = node_info_kernel(info); k && k->options.is_valid()) return k->options;
        return rec::get(info, qn::name<"options">());
    });
}

PyObject *api_make_symbol(PyObject *kind, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return object_or_null([&] { return rec::make(kind, args, nargsf, kwnames); });
}

rec::Override<void(nb::handle, nb::handle)> g_add_child("add_child");

// Answers 1 once the symbol is added, 0 when the container's class gives no direct add_child, and
// below zero on an error. With 0 nothing has been changed, so the caller can still call the Python
// method.
int api_add_child(PyObject *container, PyObject *symbol) {
    return seams::status_of([&] {
        auto *own = g_add_child.direct(container);
        if (!own) return 0;
        own(container, symbol);
        return 1;
    });
}

const seams::SymbolApi kSymbolApi = {
    seams::kSymbolApiVersion, api_make_node_info, api_node_info_options, api_make_symbol, api_add_child,
};

} // namespace

// The capsule points at the static table and has no destructor, so dropping it frees nothing.
nb::object symbol_api_capsule() {
    PyObject *capsule = PyCapsule_New(const_cast<seams::SymbolApi *>(&kSymbolApi), seams::kSymbolApiCapsule, nullptr);
    if (!capsule) throw nb::python_error();
    return nb::steal(capsule);
}

} // namespace quillon::tarvine::code_model::symbol_model
