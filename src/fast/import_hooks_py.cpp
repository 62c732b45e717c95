// quillon.fast.import_hooks: the loaders that route user modules through the
// runtime. Real importlib loaders (Python classes). User code still runs
// compiled plainly; the loader only tells the Core that a module was loaded.
#include "seams.hpp"

#include "qn/module.hpp"
#include "qn/pyclass.hpp"

namespace nb = nanobind;

namespace quillon::fast::import_hooks {

namespace {

bool g_installed = false;
// The Core's table, once quillon.tarvine.core has published it; lives as
// long as that module (never unloaded).
const seams::CoreApi *g_core_api = nullptr;

const seams::CoreApi *core_api() {
    if (g_core_api) return g_core_api;
    // No Core module loaded means no Core to tell: never import it from here.
    PyObject *module = PyImport_GetModule(nb::str("quillon.tarvine.core").ptr()); // new reference
    if (!module) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nullptr;
    }
    nb::object capsule = nb::getattr(nb::steal(module), "_core_api", nb::none());
    auto *api = static_cast<const seams::CoreApi *>(PyCapsule_GetPointer(capsule.ptr(), seams::kCoreApiCapsule));
    if (!api) {
        PyErr_Clear();
        return nullptr;
    }
    if (api->version != seams::kCoreApiVersion) return nullptr;
    return g_core_api = api;
}

void tell_core() {
    const seams::CoreApi *api = core_api();
    if (!api) return;
    PyObject *core = api->registered_core(); // borrowed
    if (core && api->touch(core) < 0) throw nb::python_error();
}

} // namespace

} // namespace quillon::fast::import_hooks

QUILLON_MODULE_INIT(fast, import_hooks) {
    using namespace quillon::fast::import_hooks;
    qn::set_all(m, {"InstrumentingLoader", "InstrumentingSourceFileLoader", "install_import_hooks"});
    qn::mark_runtime(m);
    nb::object source_loader = qn::import("importlib.machinery").attr("SourceFileLoader");

    qn::ClassBuilder base("InstrumentingLoader", nb::make_tuple(source_loader), "quillon.fast.import_hooks");
    base.method("exec_module", [source_loader](nb::handle self, nb::handle module) {
        tell_core();
        source_loader.attr("exec_module")(self, module);
    }, nb::arg("module").none());
    nb::object loader = base.build(m);

    qn::ClassBuilder file("InstrumentingSourceFileLoader", nb::make_tuple(loader), "quillon.fast.import_hooks");
    file.method("__init__", [source_loader](nb::handle self, nb::handle fullname, nb::handle path, bool as_main) {
        source_loader.attr("__init__")(self, fullname, path);
        self.attr("as_main") = as_main;
        self.attr("run_as_main") = as_main;
    }, nb::arg("fullname").none(), nb::arg("path").none(), nb::arg("as_main") = false);
    file.method("exec_module", [loader](nb::handle self, nb::handle module) {
        nb::object name = self.attr("name");
        bool script = name.equal(nb::str("__main__"));
        if (!script && !nb::cast<bool>(self.attr("run_as_main"))) {
            loader.attr("exec_module")(self, module);
            return;
        }
        // A main module is named "__main__" while its loader keeps the real
        // name: the code is the loader's own, and a script's is compiled
        // without bytecode, as the interpreter runs a script.
        tell_core();
        nb::object code;
        if (script) {
            nb::object path = self.attr("path");
            code = self.attr("source_to_code")(self.attr("get_data")(path), path);
        } else {
            code = self.attr("get_code")(name);
        }
        nb::object globals = module.attr("__dict__");
        PyObject *r = PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()); // new reference
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    }, nb::arg("module").none());
    file.build(m);

    m.attr("path_hook_installed") = false;
    m.def("install_import_hooks", [m]() {
        if (g_installed) return;
        g_installed = true;
        nb::setattr(m, "path_hook_installed", nb::bool_(true));
    });
}
