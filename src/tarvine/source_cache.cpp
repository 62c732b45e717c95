#include "tarvine/source_cache.hpp"

#include "tarvine/utils/path.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"

namespace quillon::tarvine::source_cache {

namespace {

// Path(path).absolute(): joined to the working directory, nothing resolved.
nb::object absolute(nb::handle path) {
    return qn::kept_module("pathlib").attr("Path")(path).attr("absolute")();
}

bool exists(nb::handle path) {
    PyObject *text = PyOS_FSPath(path.ptr()); // new reference
    if (!text) throw nb::python_error();
    nb::object owned = nb::steal(text);
    nb::object os_path = qn::import("os.path");
    return nb::cast<bool>(os_path.attr("exists")(owned));
}

} // namespace

void SourceCache::store(nb::handle path, nb::handle data) {
    // What the IDE sends becomes a module's source: refuse anything but text
    // here rather than on the thread that later reads it.
    if (!PyUnicode_Check(data.ptr()))
        qn::raise(PyExc_TypeError, std::string("source text must be str, not ") + Py_TYPE(data.ptr())->tp_name);
    nb::object key = absolute(path);
    if (PyDict_SetItem(source_cache.ptr(), key.ptr(), data.ptr()) < 0) throw nb::python_error();
}

void SourceCache::pin(nb::handle path, nb::handle text) {
    if (PyDict_SetItem(pinned.ptr(), absolute(path).ptr(), text.ptr()) < 0) throw nb::python_error();
}

void SourceCache::unpin(nb::handle path) {
    nb::object key = absolute(path);
    if (PyDict_Contains(pinned.ptr(), key.ptr()) == 1 && PyDict_DelItem(pinned.ptr(), key.ptr()) < 0)
        throw nb::python_error();
}

nb::object SourceCache::lookup(nb::handle path) const {
    if (PyDict_GET_SIZE(pinned.ptr()) != 0) {
        PyObject *found = PyDict_GetItemWithError(pinned.ptr(), absolute(path).ptr()); // borrowed
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    // Nothing from the IDE (a run from the command line): the file's text,
    // read without a test beforehand.
    if (PyDict_GET_SIZE(source_cache.ptr()) == 0) {
        std::optional<nb::object> text = utils::path::read_source_if_exists(path);
        return text ? *text : nb::str("");
    }
    if (!exists(path)) return nb::str("");
    nb::object key = absolute(path);
    PyObject *found = PyDict_GetItemWithError(source_cache.ptr(), key.ptr()); // borrowed
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return utils::path::read_source(path);
}

} // namespace quillon::tarvine::source_cache
