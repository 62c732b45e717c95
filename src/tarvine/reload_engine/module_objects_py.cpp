#include "tarvine/reload_engine/module_objects.hpp"

#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"
#include "qn/names.hpp"

namespace nb = nanobind;

namespace {

// Whether `path` is a PosixPath (what Path(...) makes here) and absolute.
bool is_absolute_path(nb::handle path) {
    nb::handle posix = qn::kept_module("pathlib").attr(qn::name<"PosixPath">());
    if (reinterpret_cast<PyObject *>(Py_TYPE(path.ptr())) != posix.ptr()) return false;
    nb::object text = nb::steal(PyObject_Str(path.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    return PyUnicode_GET_LENGTH(text.ptr()) > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == '/';
}

} // namespace

void quillon::tarvine::reload_engine::module_objects::ModuleRegistry::push(nb::handle code, nb::handle module,
                                                                            nb::handle symbol) {
    nb::object ref = nb::steal(PyWeakref_NewRef(module.ptr(), nullptr));
    if (!ref.is_valid()) throw nb::python_error();
    nb::object entry = nb::make_tuple(code, ref, symbol);
    nb::object given = symbol.attr(qn::name<"path">());
    // The loader's path is a Path already, and absolute: kept as it is.
    nb::object path = given;
    if (!is_absolute_path(given))
        path = qn::kept_module("pathlib").attr(qn::name<"Path">())(given).attr(qn::name<"absolute">())();
    modules[path] = entry;
    // A main module run by its dotted name has a __name__ that only equals
    // "__main__": it is kept under the name it was given.
    nb::object raw = module.attr(qn::name<"__name__">());
    names[nb::str(raw)] = entry;
    if (raw.equal(nb::str("__main__"))) main_module = entry;
}

QUILLON_MODULE_INIT(tarvine, module_objects) {
    using namespace quillon::tarvine;
    using reload_engine::module_objects::ModuleRegistry;
    services::bind_module<ModuleRegistry>(m, "ModuleRegistry")
        .def("push", &ModuleRegistry::push, nb::arg("code"), nb::arg("module"), nb::arg("symbol"));
}
