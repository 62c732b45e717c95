// quillon.tarvine.reload_engine.module_objects: Module (a record of the
// engine family) and ModuleRegistry (a service of the Core).
#include "tarvine/reload_engine/module_objects.hpp"

#include "module_names.hpp"
#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
namespace rec = qn::record;
using namespace quillon::tarvine;
using reload_engine::module_objects::ModuleKernel;
using reload_engine::module_objects::ModuleRegistry;

namespace quillon::tarvine::reload_engine::module_objects::members {
// Relies on py_obj, symbol and code being set already. A strong code object is swapped for a weak
// reference, so the engine module does not keep the body's code alive. The module field is set to
// self, a reference cycle. The code-function map is built last, from self, once the other fields
// are filled.
void module_post_init(nb::handle self);
// Gives the name captured at construction; a later change to `__name__` does not show here.
nb::object module_full_name(nb::handle self);
using module_objects::module_path;
// False for every input, so this test claims no symbol or object as a Module.
bool module_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container);
nb::object module_get_parent_types(nb::handle cls);
// Returns nothing: the answer goes into the future_annotations field, read from the symbol's tree
// and not from the code's compiler flag.
void module_has_future_annotations(nb::handle self);
// Hashes the same name module_eq compares, so equal modules hash alike. Modules of different files
// with one name are equal too.
Py_hash_t module_hash(nb::handle self);
bool module_eq(nb::handle self, nb::handle other);
nb::object module_titled(nb::handle self, nb::handle full_name);
nb::object module_to_public(nb::handle self);
// Runs a statement in the live namespace, then puts rebound names back. With x = 1 live, running
// `x = 2` leaves x at 1 and returns 2 in the ExecResult. The pass compares by identity, so a list
// changed in place stays changed.
nb::object module_exec_node(nb::handle self, nb::handle node, nb::handle module_symbol, bool push);
// Takes an expression, and passes a copy of the namespace beside the live dict, so no restoring
// pass follows.
nb::object module_eval_node(nb::handle self, nb::handle node, nb::handle module_symbol);
} // namespace quillon::tarvine::reload_engine::module_objects::members

QUILLON_MODULE_INIT(tarvine, reload_engine_module_objects) {
    using namespace reload_engine::module_objects::members;
    qn::set_all(m, {"Module", "ModuleRegistry"});
    qn::mark_runtime(m);
    // PyModule_AddObjectRef takes its own reference, so the temporary may release its own
    // afterwards.
    if (PyModule_AddObjectRef(m.ptr(), "logger", nb::object(log_manager::create(nb::str(nb::getattr(m, "__name__")).c_str())).ptr()) < 0)
        throw nb::python_error();
    nb::object container = reload_engine::reload_objects::classes().Container;
    // Callers give py_obj, symbol and code; module_post_init fills the set_later fields. The mutex
    // factory makes one lock per instance. Generated equality is off because the members bring
    // their own `__eq__` and `__hash__`.
    std::vector<rec::ClassDef> rows = {
        {.name = "Module",
         .bases = {rec::Base(container)},
         .fields = {{.name = "module", .init = false},
                    {.name = "py_obj"},
                    {.name = "symbol"},
                    rec::set_later<&ModuleKernel::parent>("parent"),
                    rec::set_later<&ModuleKernel::key>("key"),
                    rec::given<&ModuleKernel::code>("code"),
                    rec::set_later<&ModuleKernel::module_name>("module_name"),
                    {.name = "mutex", .default_factory = qn::kept_module("_thread").attr("allocate_lock"),
                     .init = false, .slot = rec::slot<&ModuleKernel::mutex>()},
                    rec::set_later<&ModuleKernel::future_annotations>("future_annotations", nb::bool_(false)),
                    rec::set_later<&ModuleKernel::code_functions>("code_functions")},
         .members = {rec::attribute("type_name", nb::str("Module")),
                     rec::property("full_name", &module_full_name),
                     rec::property("path", &module_path),
                     rec::classmethod("matches", &module_matches, nb::arg("cls"), nb::arg("symbol"), nb::arg("py_obj"),
                                      nb::arg("container")),
                     rec::classmethod("get_parent_types", &module_get_parent_types, nb::arg("cls")),
                     rec::method("has_future_annotations", &module_has_future_annotations),
                     rec::method("__hash__", &module_hash),
                     rec::method("__eq__", &module_eq, nb::arg("other")),
                     rec::method("titled", &module_titled, nb::arg("full_name")),
                     rec::method("to_public", &module_to_public),
                     rec::method("exec_node", &module_exec_node, nb::arg("node"),
                                 nb::arg("module_symbol") = nb::none(), nb::arg("push") = true),
                     rec::method("eval_node", &module_eval_node, nb::arg("node"),
                                 nb::arg("module_symbol") = nb::none())},
         .post_init = &module_post_init,
         .repr = false, .eq = false, .hash = rec::Hash::Inherit,
         .kernel = rec::kernel_def<ModuleKernel>("ModuleKernel")},
    };
    auto made = rec::build(m, rows);
    // ModuleRegistry::push makes its modules through the shared class table, not this module's
    // attribute, so the built class is handed over here.
    reload_engine::reload_objects::set_module_class(made["Module"]);

    // Pushing a path and name again replaces that engine module in place, while a second name for
    // the file is added beside it. Reading entries builds new dicts, so editing them leaves the
    // registry as it was.
    services::bind<ModuleRegistry>(m, "ModuleRegistry")
        .def("push", &ModuleRegistry::push, nb::arg("code"), nb::arg("py_obj"), nb::arg("symbol"))
        .def("lookup", &ModuleRegistry::lookup, nb::arg("path"), nb::arg("full_name"))
        .def("get_by_path", &ModuleRegistry::get_by_path, nb::arg("path"))
        .def("get_main", &ModuleRegistry::get_main)
        .def("reset", &ModuleRegistry::reset)
        .def_prop_ro("entries", &ModuleRegistry::entries);
}
