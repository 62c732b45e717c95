// quillon.tarvine.reload_engine.update: the table of the module updates.
#include "tarvine/reload_engine/update.hpp"

#include "module_names.hpp"
#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"
#include "qn/ownership.hpp"

namespace nb = nanobind;
namespace rec = qn::record;
using namespace quillon::tarvine::reload_engine::update;
using namespace quillon::tarvine::reload_engine::update::members;
using quillon::tarvine::reload_engine::reload_objects::ActionKernel;

namespace {

// A field outside __init__ that each update gets new, kept in its kernel.
template <auto M>
rec::FieldDef made_in_kernel(const char *name, rec::TypeFn type) {
    // Calling type() here yields the type object itself, which then serves as the factory: with
    // rec::list_type, each new update calls list() and gets its own empty list, so two updates
    // never share their actions or hooks. With init off, the field is not a constructor argument.
    return {.name = name, .type = type, .default_factory = type(), .init = false, .slot = rec::slot<M>()};
}

} // namespace

// The hook function and the logger are set up first, then the classes are built from the table,
// and last the built classes are handed to the C++ side, which can look them up only from then on.
QUILLON_MODULE_INIT(tarvine, reload_engine_update) {
    // ModuleUpdateBase is built below as well but stays out of __all__, so a star import gives the
    // two concrete updates alone.
    qn::set_all(m, {"ChangedModuleUpdate", "RelatedModuleUpdate"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::tarvine::log_manager::create(nb::str(nb::getattr(m, "__name__")).c_str());
    // The base class of the whole family comes from reload_objects, so that module's classes must
    // be installed before this initializer runs.
    nb::object action = quillon::tarvine::reload_engine::reload_objects::action_classes().Action;
    // One argument definition serves both describe methods, which keeps their keyword and its
    // default of False the same.
    const nb::arg_v sanitize = nb::arg("sanitize") = false;
    m.def("_run_hook", &run_hook, nb::arg("hook"), nb::arg("args"));
    // The function is read back from the module as a Python object, since a thread target has to
    // be callable from Python. keep ties its lifetime to the module, as set_run_hook_function
    // takes a mere handle.
    set_run_hook_function(qn::keep(m, m.attr("_run_hook")));

    // The base row comes first because the other two name it by text. A derived row lists just
    // what it adds or replaces: RelatedModuleUpdate brings its own execute, while
    // ChangedModuleUpdate inherits the base's. Both keep their fields in the kernel declared on
    // the base row, so a new field needs a member there or in ActionKernel.
    std::vector<rec::ClassDef> rows = {
        {.name = "ModuleUpdateBase",
         .bases = {rec::Base(action)},
         .fields = {rec::given<&ModuleUpdateKernel::core>("core"), rec::given<&ActionKernel::obj>("obj"),
                    rec::given<&ModuleUpdateKernel::executed_actions>("executed_actions"),
                    rec::set_later<&ModuleUpdateKernel::symbol>("symbol"),
                    made_in_kernel<&ModuleUpdateKernel::actions>("actions", rec::list_type),
                    made_in_kernel<&ModuleUpdateKernel::related_updates>("related_updates", rec::list_type),
                    made_in_kernel<&ModuleUpdateKernel::object_cache>("object_cache", rec::dict_type),
                    made_in_kernel<&ModuleUpdateKernel::before_hooks>("before_hooks", rec::set_type),
                    made_in_kernel<&ModuleUpdateKernel::after_hooks>("after_hooks", rec::set_type)},
         .members = {rec::method("execute", &execute),
                     rec::method("update_frames", &update_frames),
                     rec::method("commit_symbol", &commit_symbol),
                     rec::method("collect_changed", &collect_changed, nb::arg("option"), nb::arg("result")),
                     rec::method("collect_hooks", &collect_hooks),
                     rec::method("get_start_line", &get_start_line),
                     rec::method("get_end_line", &get_end_line),
                     rec::method("pre_execute", &pre_execute),
                     rec::method("post_execute", &post_execute),
                     rec::method("compute_changes", &compute_changes),
                     rec::method("find_objects", &find_objects, nb::arg("symbol")),
                     rec::method("collect_related_updates", &collect_related_updates),
                     rec::method("build_actions", &build_actions),
                     rec::method("rollback", &rollback)},
         .post_init = &post_init,
         .post_init_alone = true,
         .repr = false,
         .kernel = rec::kernel_def<ModuleUpdateKernel>("ModuleUpdateKernel")},
        {.name = "ChangedModuleUpdate",
         .bases = {"ModuleUpdateBase"},
         .fields = {rec::set_later<&ActionKernel::new_symbol>("new_symbol")},
         .members = {rec::attribute("name", nb::str("Update")),
                     rec::method("commit_symbol", &changed_commit_symbol),
                     rec::method("compute_changes", &changed_compute_changes),
                     rec::method("describe", &changed_describe, sanitize),
                     rec::method("to_public", &changed_to_public)},
         .repr = false},
        {.name = "RelatedModuleUpdate",
         .bases = {"ModuleUpdateBase"},
         .fields = {rec::given<&ModuleUpdateKernel::names>("names")},
         .members = {rec::method("execute", &related_execute),
                     rec::method("post_execute", &related_post_execute),
                     rec::method("compute_changes", &related_compute_changes),
                     rec::method("describe", &related_describe, sanitize),
                     rec::method("update_frames", &related_update_frames)},
         .repr = false},
    };
    // The result is looked up by the name given in each row, so renaming a class in the table
    // means changing the keys below too.
    auto made = rec::build(m, rows);
    install_classes(m, {.ModuleUpdateBase = made["ModuleUpdateBase"], .ChangedModuleUpdate = made["ChangedModuleUpdate"],
                        .RelatedModuleUpdate = made["RelatedModuleUpdate"]});
}
