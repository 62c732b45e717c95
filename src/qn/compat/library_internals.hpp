// Private names of standard-library modules the runtime relies on, read in
// one place so that a change of the library shows up here.
#pragma once

#include <nanobind/nanobind.h>

#include <structmember.h>

namespace qn::compat {

namespace nb = nanobind;

// logging._handlerList: weak references to every handler ever made, or None
// when the module has none.
inline nb::object logging_handler_refs(nb::handle logging_module) {
    return nb::getattr(logging_module, "_handlerList", nb::none());
}

// dataclasses._create_fn(name, args, body, *, globals, locals): the factory
// the decorator makes its generated methods with; null when missing.
inline nb::object dataclasses_create_fn(nb::handle dataclasses) {
    return nb::getattr(dataclasses, "_create_fn", nb::handle());
}

// Replaces dataclasses._frozen_get_del_attr, the maker of a frozen class's
// __setattr__/__delattr__.
inline void set_dataclasses_frozen_factory(nb::handle dataclasses, nb::handle factory) {
    nb::setattr(dataclasses, "_frozen_get_del_attr", factory);
}

// FileFinder._loaders: the (suffix, loader) pairs a directory finder tries,
// in order.
inline nb::object file_finder_loaders(nb::handle finder) { return finder.attr("_loaders"); }

// importlib._bootstrap._call_with_frames_removed(f, *args): calls f; the
// import system cuts its own frames out of tracebacks up to this call.
inline nb::object call_with_frames_removed() {
    return nb::module_::import_("importlib._bootstrap").attr("_call_with_frames_removed");
}

// The import system's frozen bootstrap, always loaded (importlib._bootstrap
// and importlib._bootstrap_external are these same modules). importlib.util
// and importlib.machinery re-export their ModuleSpec, spec_from_loader,
// module_from_spec, spec_from_file_location and PathFinder; importing those
// packages for them would load importlib.util, importlib._abc and more.
inline nb::module_ import_bootstrap() { return nb::module_::import_("_frozen_importlib"); }
inline nb::module_ import_bootstrap_external() { return nb::module_::import_("_frozen_importlib_external"); }

// pathlib's PurePath keeps its parsed form in the slots _drv, _root, _parts
// (and the text in _str): an absolute POSIX path with no empty or "."
// component parses to drive "", root "/" and ["/", each name interned], its
// text unchanged. That object, made without running the parser, for `type`
// (pathlib.PosixPath or a subclass of it); an invalid object when `text` is
// not of that plain form. Its casefolded parts (_cached_cparts: the POSIX
// flavour keeps the parts as they are) and its hash (_hash: the hash of
// their tuple) are filled in too, as pathlib fills them on first use: the
// runtime files each imported module's path in sets at once.
inline nb::object plain_posix_path(nb::handle type, nb::handle text) {
    if (!PyUnicode_CheckExact(text.ptr())) return {};
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n < 2 || PyUnicode_READ_CHAR(text.ptr(), 0) != '/') return {};
    nb::list parts;
    parts.append(nb::str("/"));
    Py_ssize_t start = 1;
    for (Py_ssize_t i = 1; i <= n; ++i) {
        if (i < n) {
            Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
            if (c != '/') continue;
        }
        Py_ssize_t len = i - start;
        if (len == 0) return {};
        if (len == 1 && PyUnicode_READ_CHAR(text.ptr(), start) == '.') return {};
        PyObject *name = PyUnicode_Substring(text.ptr(), start, i); // new reference
        if (!name) throw nb::python_error();
        PyUnicode_InternInPlace(&name);
        nb::object owned = nb::steal(name);
        parts.append(owned);
        start = i + 1;
    }
    nb::tuple none;
    nb::object path =
        nb::steal(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject *>(type.ptr()), none.ptr(), nullptr));
    if (!path.is_valid()) throw nb::python_error();
    nb::setattr(path, "_drv", nb::str(""));
    nb::setattr(path, "_root", nb::str("/"));
    nb::setattr(path, "_parts", parts);
    nb::setattr(path, "_str", text);
    nb::setattr(path, "_cached_cparts", parts);
    nb::object tuple = nb::steal(PyList_AsTuple(parts.ptr()));
    if (!tuple.is_valid()) throw nb::python_error();
    Py_hash_t hash = PyObject_Hash(tuple.ptr());
    if (hash == -1) throw nb::python_error();
    nb::setattr(path, "_hash", nb::int_(hash));
    return path;
}

// The text a PurePath keeps in its slot _str once str() has made it, as a
// borrowed reference, when `path` is exactly of `type` (pathlib.PosixPath);
// null when it is of another type or its text is not made yet. os.fspath of
// such a path is str(path), two calls of Python code.
inline PyObject *posix_path_text(nb::handle path, nb::handle type) {
    if (reinterpret_cast<PyObject *>(Py_TYPE(path.ptr())) != type.ptr()) return nullptr;
    static PyTypeObject *seen = nullptr; // the type whose slot offset is below
    static Py_ssize_t offset = -1;
    if (seen != Py_TYPE(path.ptr())) {
        PyObject *descr = _PyType_Lookup(Py_TYPE(path.ptr()), nb::str("_str").ptr()); // borrowed
        offset = -1;
        if (descr && Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
            PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(descr)->d_member;
            if (member->type == T_OBJECT_EX) offset = member->offset;
        }
        seen = Py_TYPE(path.ptr());
    }
    if (offset < 0) return nullptr;
    PyObject *text = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(path.ptr()) + offset);
    return text && PyUnicode_CheckExact(text) ? text : nullptr;
}

} // namespace qn::compat
