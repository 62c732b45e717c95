// Python face of quillon.fast.code_model.source.
#include "fast/code_model/source.hpp"
#include "fast/code_model/source_analysers.hpp"
#include "fast/code_model/source_passes.hpp"

#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "seams.hpp"
#include "tarvine/services.hpp"

namespace nb = nanobind;
using namespace quillon::fast::code_model::source;

namespace {

// Builds the Python module around three classes: source modules, their shadow subclass and the
// registry that looks them up. Module-level functions, analysers and rewrite passes are bound
// first, then the classes, base before subclass. Only when all three types exist are they handed
// to the C++ side through set_classes, after which the capsule and the public name list are added.
template <class T>
nb::type_slots module_slots() {
    // Instantiated for both module classes, so each type gets slots over the same twelve fields. A
    // new field holding a Python object belongs in this list, or the collector cannot follow
    // references through it; plain flags such as `loaded` and `processing` stay out.
    return qn::gc_slots<T, &T::path, &T::full_name, &T::object_kinds, &T::mutex, &T::tree, &T::symbol,
                        &T::option_errors, &T::code, &T::name, &T::source_text, &T::tree_rewriter, &T::base>();
}

// Called for SourceModule only: ShadowSourceModule gets these attributes by Python inheritance.
template <class T, class Cls>
void bind_module_members(Cls &cls) {
    // `path`, `full_name` and `object_kinds` are read-only from Python, and `full_name` is what
    // equality compares. `mutex`, `symbol` and `code` are read through methods instead of the bare
    // fields, while setting `symbol` or `code` stores the value directly. Setters marked none()
    // accept None, which nanobind otherwise refuses, so a tree or code object can be dropped by
    // assigning None.
    cls.def_ro("path", &T::path)
        .def_ro("full_name", &T::full_name)
        .def_ro("object_kinds", &T::object_kinds)
        .def_prop_ro("mutex", [](T &s) { return s.lock(); })
        .def_ro("name", &T::name)
        .def_rw("tree", &T::tree, nb::arg("value").none())
        .def_rw("loaded", &T::loaded)
        .def_rw("source_text", &T::source_text, nb::arg("value").none())
        .def_rw("processing", &T::processing)
        .def_rw("option_errors", &T::option_errors)
        .def_rw("tree_rewriter", &T::tree_rewriter, nb::arg("value").none())
        .def_rw("base", &T::base, nb::arg("value").none())
        .def_prop_rw("symbol", &T::get_symbol, [](T &s, nb::object v) { s.symbol = std::move(v); },
                     nb::arg("value").none())
        .def_prop_rw("code", &T::get_code, [](T &s, nb::object v) { s.code = std::move(v); }, nb::arg("value").none());
}

} // namespace

QUILLON_MODULE_INIT(fast, code_model_source) {
    qn::mark_runtime(m);
    init(m);
    // Takes whatever arguments the caller passes and ignores them all.
    m.def("return_from_module", [](nb::args, nb::kwargs) { return_from_module(); });
    // The hook is the Python callable just defined, read back from the module, so the def above
    // has to come first.
    quillon::seams::define_hook("__return_from_module__", m.attr("return_from_module"));
    bind_analysers(m);
    // Besides adding classes to `m`, this writes the run-time hooks to builtins, so importing this
    // module is enough to make them available to generated code.
    bind_source_passes(m);

    nb::class_<SourceModule> source(m, "SourceModule", module_slots<SourceModule>());
    // Both arguments have to be passed, though either may be None.
    source.def(nb::init<nb::handle, nb::handle>(), nb::arg("path").none(), nb::arg("full_name").none());
    bind_module_members<SourceModule>(source);
    // The tree-taking methods let None through to C++ instead of failing in nanobind's argument
    // check. `process` and `compile_source` store by default, so a caller who wants no storing
    // passes store=False.
    source.def("load", &SourceModule::load)
        .def("apply_source_passes", &SourceModule::apply_source_passes, nb::arg("tree").none())
        .def("add_handled_exceptions", &SourceModule::add_handled_exceptions, nb::arg("tree").none())
        .def("fix_super", &SourceModule::fix_super, nb::arg("tree").none())
        .def("add_object_tracker", &SourceModule::add_object_tracker, nb::arg("tree").none())
        .def("load_source", [](SourceModule &s) { s.load_source(); })
        .def("report_option_errors", &SourceModule::report_option_errors)
        .def("push", &SourceModule::push)
        .def("process", &SourceModule::process, nb::arg("store") = true)
        .def("add_to_parent_package", &SourceModule::add_to_parent_package)
        .def("__eq__", [](SourceModule &s, nb::handle other) {
            // Two modules are equal when their full names are, whatever their paths: both named
            // `app.models` compare equal even if loaded from different files. When
            // as_source_module yields null the answer is False, not NotImplemented.
            SourceModule *o = as_source_module(other);
            return o && s.full_name.equal(o->full_name);
        }, nb::arg("other").none())
        .def("__ne__", [](SourceModule &s, nb::handle other) {
            // The exact negation of `__eq__`, so a null result here gives True.
            SourceModule *o = as_source_module(other);
            return !(o && s.full_name.equal(o->full_name));
        }, nb::arg("other").none())
        .def("__repr__", [](SourceModule &s) { return nb::str(s.full_name); })
        .def("store", &SourceModule::store)
        .def("core_lookup", [](SourceModule &s) { return s.core_lookup(); })
        .def("compile_source", &SourceModule::compile_source, nb::arg("store") = true)
        .def("exec_code", &SourceModule::exec_code, nb::arg("target_module").none());
    // Adding `__eq__` to a finished type does not remove the identity hash inherited from object.
    // Setting None makes instances unhashable; otherwise two equal modules could land in different
    // dict or set entries.
    source.attr("__hash__") = nb::none();

    // Naming SourceModule as the base makes its methods available here, and nanobind needs that
    // type registered beforehand. Only the constructor differs, adding an optional `base` that
    // defaults to None.
    nb::class_<ShadowSourceModule, SourceModule> shadow(m, "ShadowSourceModule", module_slots<ShadowSourceModule>());
    shadow.def(nb::init<nb::handle, nb::handle, nb::handle>(), nb::arg("path").none(), nb::arg("full_name").none(),
               nb::arg("base").none() = nb::none());
    // Shadow modules inherit equality by full name, so they are kept unhashable too.
    shadow.attr("__hash__") = nb::none();

    // The slots cover eight fields, one more than Python can see: `changed_packages` has no
    // attribute below but is still listed for the collector.
    auto registry = quillon::tarvine::services::bind_own<SourceModuleRegistry>(
        m, "SourceModuleRegistry",
        qn::gc_slots<SourceModuleRegistry, &SourceModuleRegistry::core, &SourceModuleRegistry::cache,
                     &SourceModuleRegistry::sources, &SourceModuleRegistry::module_objects,
                     &SourceModuleRegistry::code_cache, &SourceModuleRegistry::debug_code_cache,
                     &SourceModuleRegistry::paths_by_name, &SourceModuleRegistry::changed_packages>());
    // The table attributes are writable, so Python code can replace a whole cache or map as well
    // as change its entries. `__getitem__` gives `registry[path]`, next to separate lookups by
    // name, by path and by trace. Those taking an argument accept None and leave its handling to
    // the C++ method.
    registry.def(nb::init<nb::handle>(), nb::arg("core").none())
        .def_rw("core", &SourceModuleRegistry::core)
        .def_rw("cache", &SourceModuleRegistry::cache)
        .def_rw("sources", &SourceModuleRegistry::sources)
        .def_rw("module_objects", &SourceModuleRegistry::module_objects)
        .def_rw("code_cache", &SourceModuleRegistry::code_cache)
        .def_rw("debug_code_cache", &SourceModuleRegistry::debug_code_cache)
        .def_rw("paths_by_name", &SourceModuleRegistry::paths_by_name)
        .def("create", &SourceModuleRegistry::create, nb::arg("path").none(), nb::arg("full_name").none())
        .def("push", &SourceModuleRegistry::push, nb::arg("module").none())
        .def("__getitem__", &SourceModuleRegistry::getitem, nb::arg("path").none())
        .def("get_module_by_name", &SourceModuleRegistry::get_module_by_name, nb::arg("name").none())
        .def("get_source_module_by_name", &SourceModuleRegistry::get_source_module_by_name, nb::arg("name").none())
        .def("get_main_module", &SourceModuleRegistry::get_main_module)
        .def("get_module_symbol", &SourceModuleRegistry::get_module_symbol, nb::arg("path").none())
        .def("get_source_module", &SourceModuleRegistry::get_source_module, nb::arg("path").none())
        .def("find_module_for_trace", &SourceModuleRegistry::find_module_for_trace, nb::arg("trace").none())
        .def("lookup_trace", &SourceModuleRegistry::lookup_trace, nb::arg("symbol").none())
        .def("collect_trace_nodes", &SourceModuleRegistry::collect_trace_nodes, nb::arg("trace").none())
        .def("reset", &SourceModuleRegistry::reset);

    // Has to follow all three bindings, since it takes the finished type objects.
    set_classes(source, shadow, registry);
    // PyModule_AddObjectRef takes a reference of its own, so the temporary capsule may release its
    // one at the end of the statement. A negative result means a Python error is already set,
    // which the throw carries on.
    if (PyModule_AddObjectRef(m.ptr(), "_source_api", source_api_capsule().ptr()) < 0) throw nb::python_error();
    m.def("analysed_tree", &analysed_tree, nb::arg("path"), nb::arg("text"), nb::arg("base").none() = nb::none());

    // Names left out, such as `analysed_tree` and `_source_api`, can still be reached as
    // attributes of the module.
    qn::set_all(m, {"SourceModule", "SourceModuleRegistry", "ReturnFromModule", "ImportCollector", "SymbolBuilder"});
    bind_lazy_analysers(m);
}
