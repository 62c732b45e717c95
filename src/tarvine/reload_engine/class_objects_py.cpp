// quillon.tarvine.reload_engine.class_objects: the class kinds' table.
#include "tarvine/reload_engine/class_objects.hpp"

#include "module_names.hpp"
#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"
#include "qn/pyclass.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
namespace rec = qn::record;
namespace ro = quillon::tarvine::reload_engine::reload_objects;
using namespace quillon::tarvine::reload_engine::class_objects;
using namespace quillon::tarvine::reload_engine::class_objects::members;

QUILLON_MODULE_INIT(tarvine, reload_engine_class_objects) {
    qn::set_all(m, {"Class", "InitMethod", "Enum", "EnumAttr"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::tarvine::log_manager::create(nb::str(nb::getattr(m, "__name__")).c_str());
    nb::module_ engine = qn::import(quillon::modules::tarvine_reload_engine_reload_objects);
    nb::object object = engine.attr("Object"), container = engine.attr("Container");
    nb::object container_add = container.attr("Add"), container_update = container.attr("Update");
    nb::object object_update = object.attr("Update"), object_delete = object.attr("Delete");
    const rec::KernelDef action_kernel = rec::kernel_def<ClassActionKernel>("ClassActionKernel");

    std::vector<rec::ClassDef> rows = {
        {.name = "Class",
         .bases = {rec::Base(container)},
         .fields = {rec::given<&ro::ObjectKernel::symbol>("symbol")},
         .members = {rec::attribute("type_name", nb::str("Class")),
                     rec::classmethod("get_priority", &class_get_priority, nb::arg("cls")),
                     rec::classmethod("get_parent_types", &class_get_parent_types, nb::arg("cls")),
                     rec::classmethod("matches", &class_matches, nb::arg("cls"), nb::arg("symbol"), nb::arg("py_obj"),
                                      nb::arg("container")),
                     rec::method("on_update", &class_on_update, nb::arg("change")),
                     rec::method("set_namespace", &class_set_namespace, nb::arg("new_namespace")),
                     rec::method("lookup_child", &class_lookup_child, nb::arg("symbol")),
                     rec::method("set_child", &class_set_child, nb::arg("obj")),
                     rec::method("delete_child", &class_delete_child, nb::arg("obj")),
                     rec::method("exec_node", &class_exec_node, nb::arg("node"),
                                 nb::arg("module_symbol") = nb::none(), nb::arg("push") = true),
                     rec::method("to_public", &class_to_public)},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "Add",
         .bases = {rec::Base(container_add)},
         .fields = {rec::given<&ro::ActionKernel::symbols>("symbols"), rec::given<&ro::ActionKernel::obj>("obj")},
         .members = {rec::method("execute", &class_add_execute)},
         .parent = "Class",
         .repr = false},
        {.name = "Update",
         .bases = {rec::Base(container_update)},
         .members = {rec::method("get_end_line", &class_update_get_end_line)},
         .parent = "Class",
         .repr = false},
        {.name = "Enum",
         .bases = {"Class"},
         .members = {rec::attribute("type_name", nb::str("Enum")),
                     rec::classmethod("get_parent_types", &enum_get_parent_types, nb::arg("cls")),
                     rec::classmethod("matches", &enum_matches, nb::arg("cls"), nb::arg("symbol"), nb::arg("py_obj"),
                                      nb::arg("container")),
                     rec::classmethod("get_priority", &enum_get_priority, nb::arg("cls")),
                     rec::method("to_public", &enum_to_public)},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "Add",
         .bases = {rec::Base(container_add)},
         .fields = {rec::given<&ro::ActionKernel::symbols>("symbols"), rec::given<&ro::ActionKernel::obj>("obj"),
                    rec::set_later<&ClassActionKernel::member_maps_backup>("member_maps_backup")},
         .members = {rec::method("execute", &enum_add_execute),
                     rec::method("rollback", &enum_add_rollback)},
         .post_init = &enum_add_post_init,
         .parent = "Enum",
         .repr = false,
         .kernel = action_kernel},
        {.name = "EnumAttr",
         .bases = {rec::Base(object)},
         .members = {rec::attribute("type_name", nb::str("EnumAttr")),
                     rec::classmethod("get_parent_types", &enum_attr_get_parent_types, nb::arg("cls")),
                     rec::classmethod("matches", &enum_attr_matches, nb::arg("cls"), nb::arg("symbol"),
                                      nb::arg("py_obj"), nb::arg("container")),
                     rec::classmethod("get_priority", &enum_attr_get_priority, nb::arg("cls")),
                     rec::method("to_public", &enum_attr_to_public)},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "Update",
         .bases = {rec::Base(object_update)},
         .fields = {rec::given<&ro::ActionKernel::obj>("obj"),
                    rec::set_later<&ClassActionKernel::old_enum_value>("old_enum_value")},
         .members = {rec::method("execute", &enum_attr_update_execute),
                     rec::method("rollback", &enum_attr_update_rollback)},
         .post_init = &enum_attr_update_post_init,
         .parent = "EnumAttr",
         .repr = false,
         .kernel = action_kernel},
        {.name = "Delete",
         .bases = {rec::Base(object_delete)},
         .fields = {rec::given<&ro::ActionKernel::obj>("obj"),
                    rec::set_later<&ClassActionKernel::member_maps_backup>("member_maps_backup")},
         .members = {rec::method("execute", &enum_attr_delete_execute),
                     rec::method("rollback", &enum_attr_delete_rollback)},
         .post_init = &enum_attr_delete_post_init,
         .parent = "EnumAttr",
         .repr = false,
         .kernel = action_kernel},
    };
    auto made = rec::build(m, rows);
    install_classes(m, {.Class = made["Class"], .Enum = made["Enum"], .EnumAttr = made["EnumAttr"],
                        .ClassUpdate = made["Class.Update"]});

    // The name of the registry of instances the instrumentation keeps on
    // each class, read from here by its object-tracker pass.
    qn::ClassBuilder init_method("InitMethod", nb::tuple(), quillon::modules::tarvine_reload_engine_class_objects);
    init_method.doc("The engine kind of a class's initialisers.");
    init_method.attr("instances_attr", nb::str("__vd_objs__"));
    init_method.build(m);
}
