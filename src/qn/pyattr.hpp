// Reading and calling through Python attributes at the moment of use.
//
// Wherever a test or the program replaces a function or value (time.sleep,
// os._exit, a settings factory, a module constant), C++ code must look it up
// on each use instead of keeping its own reference.
#pragma once

#include <nanobind/nanobind.h>

#include "qn/names.hpp"

#include <string>
#include <unordered_map>
#include <utility>

namespace qn {

namespace nb = nanobind;

// `text` as an interned str, borrowed: made once per text and kept for the
// life of the process (a text known when compiling: qn::name<"...">()). An interned name finds its attribute through the
// interpreter's type method cache, which a fresh str never hits. With the
// GIL held.
inline nb::handle interned(const char *text) {
    static std::unordered_map<std::string, PyObject *> *const names = new std::unordered_map<std::string, PyObject *>();
    auto it = names->find(text);
    if (it == names->end()) it = names->emplace(text, detail::intern_forever(text)).first;
    return it->second;
}

// The module object, from sys.modules when loaded, else imported now.
inline nb::object module_at_use(const char *module) {
    PyObject *m = PyImport_GetModule(interned(module).ptr());
    if (m) return nb::steal(m);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::module_::import_(module);
}

// `module.name`, read now.
inline nb::object attr_at_use(const char *module, const char *name) {
    return module_at_use(module).attr(interned(name));
}

// `module.name(args...)`, looked up now.
template <typename... Args>
nb::object call_at_use(const char *module, const char *name, Args &&...args) {
    return attr_at_use(module, name)(std::forward<Args>(args)...);
}

// The module, or None when no module of that name exists (other import
// errors propagate): for a module of another owner that may not be there.
inline nb::object module_if_importable(const char *module) {
    try {
        return module_at_use(module);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        nb::object missing = nb::getattr(e.value(), "name", nb::none());
        if (missing.is_none() || !missing.equal(nb::str(module))) throw;
        return nb::none();
    }
}

} // namespace qn
