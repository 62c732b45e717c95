// The table of the source-module operations quillon.tarvine calls (see
// source_modules_api.hpp): each entry unwraps the registry or module and
// calls its C++ member.
#include "fast/code_model/source.hpp"

#include "source_modules_api.hpp"
#include "seams.hpp"

namespace quillon::fast::code_model::source {

namespace {

// Gives up the wrapper's reference to the caller, who must decref the result; otherwise the
// wrapper's destructor would drop it on return.
PyObject *owned(nb::object o) { return o.release().ptr(); }

// Runs `f` inside the status guard and turns a negative status into null, so a C++ exception does
// not have to cross the table's plain function pointers.
template <class F>
PyObject *object_or_null(F &&f) {
    PyObject *result = nullptr;
    if (seams::status_of([&] {
            result = owned(f());
            return 0;
        }) < 0)
        return nullptr;
    return result;
}

int api_is_registry(PyObject *obj) { return as_registry(obj) != nullptr; }

// `registry` must already have passed api_is_registry: as_registry gives null for any other
// object, and the result is dereferenced here untested.
PyObject *api_get_source_module(PyObject *registry, PyObject *path) {
    return object_or_null([&] { return as_registry(registry)->get_source_module(path); });
}

PyObject *api_get_module_symbol(PyObject *registry, PyObject *path) {
    return object_or_null([&] { return as_registry(registry)->get_module_symbol(path); });
}

PyObject *api_get_main_module(PyObject *registry) {
    return object_or_null([&] { return as_registry(registry)->get_main_module(); });
}

// A path with no entry gives None, while null means that the look-up itself failed.
PyObject *api_published_symbol(PyObject *registry, PyObject *path) {
    return object_or_null([&] {
        PyObject *objects = as_registry(registry)->module_objects.ptr();
        // Dict subclasses take this branch too, so a `__getitem__` or `__missing__` of their own
        // is not called.
        if (PyDict_Check(objects)) {
            PyObject *found = PyDict_GetItemWithError(objects, path); // borrowed
            if (!found && PyErr_Occurred()) throw nb::python_error();
            return found ? nb::borrow(found) : nb::none();
        }
        // Another mapping put in its place: its get(), as a missing key.
        PyObject *found = PyObject_GetItem(objects, path); // new reference
        if (found) return nb::steal(found);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    });
}

int api_is_source_module(PyObject *obj) { return as_source_module(obj) != nullptr; }

int api_loaded(PyObject *source) { return as_source_module(source)->loaded ? 1 : 0; }

int api_process(PyObject *source) {
    return seams::status_of([&] {
        as_source_module(source)->process();
        return 0;
    });
}

// Filled by position, so the entries must keep the order of SourceApi's fields.
const seams::SourceApi kSourceApi = {
    seams::kSourceApiVersion,
    &api_is_registry,
    &api_get_source_module,
    &api_get_module_symbol,
    &api_get_main_module,
    &api_published_symbol,
    &api_is_source_module,
    &api_loaded,
    &api_process,
};

} // namespace

nb::object source_api_capsule() {
    // The capsule points at the static table and has no destructor, since there is nothing to
    // free.
    PyObject *capsule = PyCapsule_New(const_cast<seams::SourceApi *>(&kSourceApi), seams::kSourceApiCapsule, nullptr);
    if (!capsule) throw nb::python_error();
    return nb::steal(capsule);
}

} // namespace quillon::fast::code_model::source
