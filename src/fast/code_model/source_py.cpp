// quillon.fast.code_model.source: the user's source modules and their
// registry, and the hook that ends a running module body. Source modules are
// not instrumented yet: their code is compiled plainly.
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "seams.hpp"
#include "qn/pyclass.hpp"

namespace nb = nanobind;

namespace quillon::fast::code_model::source {

struct SourceModule {
    nb::object path, full_name, registry;
    nb::object code = nb::none();
    nb::object symbol = nb::none();
    bool loaded = false;
};

struct SourceModuleRegistry {
    nb::object core;
    nb::object by_path = nb::dict();
    nb::object by_name = nb::dict();
};

nb::object sanitized(nb::handle path) { return quillon::seams::sanitizer().attr("path")(path); }

nb::object lookup(SourceModuleRegistry &r, nb::handle path) {
    nb::object key = nb::str(path);
    PyObject *found = PyDict_GetItemWithError(r.by_path.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    return found ? nb::borrow(found) : nb::none();
}

} // namespace quillon::fast::code_model::source

using namespace quillon::fast::code_model::source;

QUILLON_MODULE_INIT(fast, code_model_source) {
    qn::set_all(m, {"ReturnFromModule", "return_from_module", "SourceModule", "SourceModuleRegistry"});
    qn::mark_runtime(m);
    nb::object return_exc = qn::make_exception(m, "ReturnFromModule", PyExc_Exception,
                                               "Ends the running module body.");
    m.def("return_from_module", [return_exc]() { qn::raise_object(return_exc); });
    quillon::seams::define_hook("__return_from_module__", m.attr("return_from_module"));

    nb::class_<SourceModule>(m, "SourceModule", nb::dynamic_attr(),
                             qn::gc_slots<SourceModule, &SourceModule::path, &SourceModule::full_name,
                                          &SourceModule::registry, &SourceModule::code, &SourceModule::symbol>())
        .def("__init__", [](SourceModule *self, nb::object path, nb::object full_name, nb::object registry) {
            new (self) SourceModule{std::move(path), std::move(full_name), std::move(registry)};
        }, nb::arg("path").none(), nb::arg("full_name").none(), nb::arg("registry").none() = nb::none())
        .def_rw("path", &SourceModule::path)
        .def_rw("full_name", &SourceModule::full_name)
        .def_rw("code", &SourceModule::code)
        .def_rw("symbol", &SourceModule::symbol)
        .def_rw("loaded", &SourceModule::loaded)
        .def("load", [](SourceModule &s) {
            nb::object text = qn::import("importlib.util").attr("decode_source")(
                qn::import("pathlib").attr("Path")(s.path).attr("read_bytes")());
            s.code = qn::import("builtins").attr("compile")(text, nb::str(s.path), "exec");
            s.loaded = true;
        })
        .def("compile_source", [](SourceModule &s) { return s.code; })
        .def("exec_code", [](SourceModule &s, nb::handle module) {
            qn::import("builtins").attr("exec")(s.code, module.attr("__dict__"));
        }, nb::arg("module").none())
        .def("process", [](SourceModule &) {});

    nb::handle source_module = m.attr("SourceModule");
    nb::class_<SourceModuleRegistry>(m, "SourceModuleRegistry", nb::dynamic_attr(),
                                     qn::gc_slots<SourceModuleRegistry, &SourceModuleRegistry::core,
                                                  &SourceModuleRegistry::by_path, &SourceModuleRegistry::by_name>())
        .def("__init__", [](SourceModuleRegistry *self, nb::object core) {
            new (self) SourceModuleRegistry{std::move(core)};
        }, nb::arg("core").none())
        .def_rw("core", &SourceModuleRegistry::core)
        // Path of each loaded source file -> its module symbol.
        .def_prop_ro("module_objects", [](SourceModuleRegistry &r) {
            nb::dict out;
            nb::object path_type = qn::import("pathlib").attr("Path");
            for (auto [path, source] : nb::borrow<nb::dict>(r.by_path)) {
                nb::object symbol = source.attr("symbol");
                if (!symbol.is_none()) out[path_type(path)] = symbol;
            }
            return out;
        })
        .def("create", [source_module](nb::handle self, nb::handle path, nb::handle full_name) {
            SourceModuleRegistry &r = nb::cast<SourceModuleRegistry &>(self);
            nb::object created = source_module(path, full_name, self);
            r.by_path[nb::str(path)] = created;
            r.by_name[full_name] = created;
            return created;
        }, nb::arg("path").none(), nb::kw_only(), nb::arg("full_name").none())
        .def("get_source_module", [](SourceModuleRegistry &r, nb::handle path) {
            nb::object found = lookup(r, path);
            if (found.is_none())
                qn::raise(PyExc_RuntimeError, std::string("Could not get src for path ") +
                                                  nb::str(sanitized(path)).c_str());
            return found;
        }, nb::arg("path").none())
        .def("get_module_symbol", [](SourceModuleRegistry &r, nb::handle path) {
            nb::object found = lookup(r, path);
            nb::object symbol = found.is_none() ? nb::none() : nb::object(found.attr("symbol"));
            if (symbol.is_none())
                qn::raise(PyExc_RuntimeError, std::string("Could not get module symbol for path ") +
                                                  nb::str(sanitized(path)).c_str());
            return symbol;
        }, nb::arg("path").none());
}
