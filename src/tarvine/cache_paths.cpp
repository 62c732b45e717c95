// Paths in cache files, and the reducers the caches pickle with.
#include "tarvine/cache_internal.hpp"

#include "qn/pylib.hpp"
#include "qn/names.hpp"
#include "qn/paths.hpp"

namespace quillon::tarvine::cache {

namespace {

nb::handle g_dispatch;  // extra reducers for what the caches pickle, as long as the process
nb::dict (*g_make_dispatch)() = nullptr; // makes g_dispatch on its first use

} // namespace

// ---- paths in cache files
//
// A cache file names its source file by the path's text. Loaded by a lookup,
// the entry's path is the very path object looked up when the texts agree,
// so loading an entry makes no path object (pathlib builds them in Python).

thread_local PyObject *t_lookup_path = nullptr; // borrowed from the lookup's caller

namespace {

// rebuild_path(text): the path with that text, as a lookup left it.
PyObject *rebuild_path_impl(PyObject *, PyObject *text) {
    if (!PyUnicode_Check(text)) {
        PyErr_SetString(PyExc_TypeError, "rebuild_path takes the text of a path");
        return nullptr;
    }
    PyObject *type = qn::posix_path_type().ptr();
    PyObject *given = t_lookup_path;
    if (given && reinterpret_cast<PyObject *>(Py_TYPE(given)) == type) {
        PyObject *own = PyObject_Str(given); // new reference
        if (!own) return nullptr;
        int same = PyUnicode_Compare(own, text);
        Py_DECREF(own);
        if (same == 0) return Py_NewRef(given);
        if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_CallOneArg(type, text);
}
PyMethodDef g_rebuild_path_def = {"rebuild_path", rebuild_path_impl, METH_O, "A path stored in a cache file."};
nb::handle g_rebuild_path; // held by this module

// The reducer of a path in a cache file: (rebuild_path, (its text,)).
PyObject *reduce_path_impl(PyObject *, PyObject *path) {
    PyObject *text = PyObject_Str(path); // new reference
    if (!text) return nullptr;
    PyObject *r = Py_BuildValue("(O(N))", g_rebuild_path.ptr(), text);
    return r;
}
PyMethodDef g_reduce_path_def = {"reduce_path", reduce_path_impl, METH_O, "Pickles a path of a cache file."};

} // namespace

nb::handle pickle_dispatch() {
    if (!g_dispatch.is_valid() && g_make_dispatch) {
        nb::dict table = g_make_dispatch();
        add_path_reducer(table);
        // Another thread may have made it meanwhile: the first one made stays.
        if (!g_dispatch.is_valid()) g_dispatch = table.release();
    }
    return g_dispatch;
}

void add_path_reducer(nb::handle table) {
    if (!g_rebuild_path.is_valid()) return;
    static PyObject *reducer = PyCFunction_NewEx(&g_reduce_path_def, nullptr, nullptr); // kept for the process
    if (!reducer) throw nb::python_error();
    if (PyDict_SetItem(table.ptr(), qn::posix_path_type().ptr(), reducer) < 0) throw nb::python_error();
}

void set_pickle_dispatch(nb::dict (*make)()) { g_make_dispatch = make; }

void init_paths(nb::module_ &m) {
    nb::object rebuild = nb::steal(PyCFunction_NewEx(&g_rebuild_path_def, nullptr, qn::checked_new(PyModule_GetNameObject(m.ptr())).ptr()));
    if (!rebuild.is_valid()) throw nb::python_error();
    qn::add_constant(m, "rebuild_path", rebuild);
    g_rebuild_path = rebuild;
}

} // namespace quillon::tarvine::cache
