// quillon.tarvine.reload_engine.class_objects: the class kinds' table.
#include "tarvine/reload_engine/class_objects.hpp"

#include "module_names.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/reload_engine/member_objects.hpp"

#include "qn/module.hpp"
#include "qn/pyclass.hpp"
#include "seams.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
namespace rec = qn::record;
namespace ro = quillon::tarvine::reload_engine::reload_objects;
using namespace quillon::tarvine::reload_engine::class_objects;
using namespace quillon::tarvine::reload_engine::class_objects::members;
namespace mo = quillon::tarvine::reload_engine::member_objects;

namespace {

// The argument names are fixed here, so the method kinds built with this helper take the same
// keywords. Since `cls` reaches the function, one function can serve several kinds:
// property_matches compares the symbol's accessor type with `accessor_kind` read from `cls`, so
// for a setter symbol it answers true on PropertySet ("set") and false on PropertyGet ("get").
rec::Member matches(bool (*fn)(nb::handle, nb::handle, nb::handle, nb::handle)) {
    return rec::classmethod("matches", fn, nb::arg("cls"), nb::arg("symbol"), nb::arg("py_obj"), nb::arg("container"));
}
// A classmethod, so a kind can be ranked before there is an object of it. A kind that passes no
// priority inherits its base's: the three accessor kinds share property_get_priority, which
// ignores `cls` and answers Method's priority plus 10.
rec::Member priority(long long (*fn)(nb::handle)) { return rec::classmethod("get_priority", fn, nb::arg("cls")); }
// Method and LambdaMethod use this. InitMethod, PropertyMethod and the accessor kinds add no row
// member for it, so they keep the parent types of Method.
rec::Member parents(nb::object (*fn)(nb::handle)) { return rec::classmethod("get_parent_types", fn, nb::arg("cls")); }

// An accessor kind and its Delete.
std::vector<rec::ClassDef> accessor_rows(const char *name, const char *kind, rec::Member delete_member) {
    // Gives two rows, the kind and its nested Delete, which differ between accessors in one
    // member, `delete_member`. The rest of the removal comes from PropertyMethod.Delete: its
    // post-init saves the old property and its rollback puts it back. `kind` must be the string
    // the symbol model gives for the accessor, because property_matches compares the two;
    // property_deep_update_execute also tests it against "get" to decide whether to keep the live
    // setter and deleter.
    return {{.name = name,
             .bases = {"PropertyMethod"},
             .members = {rec::attribute("type_name", nb::str(name)), rec::attribute("accessor_kind", nb::str(kind))},
             .repr = false, .eq = false, .hash = rec::Hash::Inherit},
            {.name = "Delete",
             .bases = {"PropertyMethod.Delete"},
             .members = {std::move(delete_member)},
             .parent = name,
             .repr = false}};
}

} // namespace

// The order matters: the base classes are fetched first, then the rows that refer to them are
// filled in, then the classes are built, and last the built classes are installed for the C++
// side.
QUILLON_MODULE_INIT(tarvine, reload_engine_class_objects) {
    // A name listed here must also be a row below, since a star import fails on a name the module
    // lacks. PropertyMethod is left out although it is built, and the action classes are reached
    // through their kinds, as in Method.Update.
    qn::set_all(m, {"PropertyGet", "PropertySet", "PropertyDel", "Class", "Method", "InitMethod", "Enum", "EnumAttr",
                    "LambdaMethod"});
    qn::mark_runtime(m);
    // PyModule_AddObjectRef takes a reference of its own, so the temporary can drop its one at the
    // end of the statement. On failure it returns a negative number with a Python error set, which
    // the throw passes on.
    if (PyModule_AddObjectRef(m.ptr(), "logger", nb::object(quillon::tarvine::log_manager::create(nb::str(nb::getattr(m, "__name__")).c_str())).ptr()) < 0)
        throw nb::python_error();
    // Classes made elsewhere go into the rows as live objects through rec::Base, while kinds of
    // this table are named by string because they don't exist yet when the rows are written.
    nb::object object = ro::classes().Object, container = ro::classes().Container;
    const ro::Classes &actions = ro::action_classes();
    // ContainerAdd is the base of both Class.Add and Enum.Add. Enum.Add derives from it directly,
    // not from Class.Add, so a change to the Class.Add row doesn't reach enums.
    nb::object container_add = actions.ContainerAdd, container_update = actions.ContainerUpdate;
    nb::object object_update = actions.ObjectUpdate, object_delete = actions.ObjectDelete;
    // Rows whose functions keep undo state name this kernel. PropertyMethod.Delete needs it
    // because its functions call class_action_kernel(self) and store old_value, old_value_own and
    // skipped there. A new action that uses such state needs the kernel on its own row or from its
    // base.
    const rec::KernelDef action_kernel = rec::kernel_def<ClassActionKernel>("ClassActionKernel");
    // Keep this ahead of mo::classes(): Function, Lambda and FunctionUpdate serve as bases below,
    // so they must exist by the time they are read.
    quillon::seams::own_module(quillon::modules::tarvine_reload_engine_member_objects);
    const mo::Classes &fk = mo::classes();
    nb::object function = fk.Function, lambda = fk.Lambda;

    // A string base refers to another row, and a nested class goes by its parent and name: the row
    // "Update" with parent "Method" is the base "Method.Update". Several rows share the bare names
    // Add, Update and Delete, so the parent is what tells them apart. Keep a base's row above the
    // rows that name it, as here. Fields marked set_later are no constructor arguments to fill in
    // by the caller; the row's post_init has to store what rollback will need.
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

        // ---- methods
        {.name = "Method",
         .bases = {rec::Base(function)},
         .fields = {rec::given<&ro::ObjectKernel::symbol>("symbol"), rec::given<&ro::ObjectKernel::parent>("parent")},
         .members = {rec::attribute("type_name", nb::str("Method")), priority(&method_get_priority),
                     parents(&method_get_parent_types), matches(&method_matches),
                     rec::property("get_owner_class", &method_get_owner_class),
                     rec::method("to_public", &method_to_public),
                     rec::classmethod("compile_method", &method_compile_method, nb::arg("cls"), nb::arg("owner"),
                                      nb::arg("symbol")),
                     rec::method("compile_function", &method_compile_function, nb::arg("symbol"), nb::arg("parent"),
                                 nb::arg("old_function"))},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "Update",
         .bases = {rec::Base(fk.FunctionUpdate)},
         .fields = {rec::given<&ro::ActionKernel::new_symbol>("new_symbol"), rec::given<&ro::ActionKernel::obj>("obj")},
         .members = {rec::method("build_new_function", &method_update_build_new_function, nb::arg("old_function"))},
         .parent = "Method",
         .repr = false},
        {.name = "Move",
         .bases = {"Method.Update"},
         .members = {rec::attribute("name", nb::str("Move")),
                     rec::method("execute", &mo::members::function_move_execute),
                     rec::method("rollback", &mo::members::function_update_rollback),
                     rec::method("pre_execute", &mo::members::function_move_pre_execute),
                     rec::method("post_execute", &mo::members::function_move_post_execute)},
         .parent = "Method",
         .repr = false},
        {.name = "DeepUpdate",
         .bases = {rec::Base(function.attr("DeepUpdate"))},
         .members = {rec::method("execute", &method_deep_update_execute),
                     rec::method("rollback", &method_deep_update_rollback)},
         .parent = "Method",
         .repr = false},
        {.name = "InitMethod",
         .bases = {"Method"},
         .members = {rec::attribute("instances_attr", nb::str("__vd_objs__")),
                     rec::attribute("type_name", nb::str("Init")), priority(&init_get_priority),
                     matches(&init_matches)},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "Update",
         .bases = {"Method.Update"},
         .members = {rec::method("get_order", &init_update_get_order),
                     rec::method("post_execute", &init_update_post_execute)},
         .parent = "InitMethod",
         .repr = false},
        {.name = "LambdaMethod",
         .bases = {rec::Base(lambda)},
         .members = {rec::attribute("type_name", nb::str("LambdaMethod")), priority(&lambda_method_get_priority),
                     parents(&lambda_method_get_parent_types), matches(&lambda_method_matches),
                     rec::method("to_public", &lambda_method_to_public),
                     rec::method("compile_function", &method_compile_function, nb::arg("symbol"), nb::arg("parent"),
                                 nb::arg("old_function"))},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "PropertyMethod",
         .bases = {"Method"},
         .members = {rec::attribute("type_name", nb::str("PropertyMethod")),
                     rec::attribute("accessor_kind", nb::handle(Py_NotImplemented)), priority(&property_get_priority),
                     matches(&property_matches), rec::method("get_property", &property_get_property),
                     rec::method("to_public", &property_to_public)},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "Delete",
         .bases = {rec::Base(object_delete)},
         .fields = {rec::given<&ro::ActionKernel::obj>("obj"),
                    rec::set_later<&ClassActionKernel::old_value>("old_value")},
         .members = {rec::method("build_property", &property_delete_build_property),
                     rec::method("execute", &property_delete_execute),
                     rec::method("rollback", &property_delete_rollback)},
         .post_init = &property_delete_post_init,
         .parent = "PropertyMethod",
         .repr = false,
         .kernel = action_kernel},
        {.name = "DeepUpdate",
         .bases = {"Method.DeepUpdate"},
         .members = {rec::method("execute", &property_deep_update_execute),
                     rec::method("rollback", &property_deep_update_rollback)},
         .parent = "PropertyMethod",
         .repr = false},
    };
    // The getter's removal replaces `execute` itself, since no property is left to rebuild: the
    // name is deleted from the class. If the setter goes in the same update, its Delete then finds
    // the name gone, marks itself skipped, and its rollback leaves the class alone; the getter's
    // rollback restores the whole old property.
    for (auto &row : accessor_rows("PropertyGet", "get", rec::method("execute", &property_get_delete_execute)))
        rows.push_back(std::move(row));
    // Here the inherited `execute` stays and calls this `build_property`, which makes a property
    // from the current fget and fdel with no setter. It reads the property at that moment, not the
    // saved one, so removals add up: (g, s, d) becomes (g, none, d), and a deleter's removal after
    // it gives (g, none, none).
    for (auto &row : accessor_rows("PropertySet", "set", rec::method("build_property", &property_set_delete_build_property)))
        rows.push_back(std::move(row));
    // The mirror case keeps fget and fset and drops fdel. Without a `build_property` of its own, a
    // Delete that inherits `execute` would end in the base's NotImplementedError.
    for (auto &row : accessor_rows("PropertyDel", "del", rec::method("build_property", &property_del_delete_build_property)))
        rows.push_back(std::move(row));
    // The accessor rows must be in the table by now, as this call makes the classes from it. The
    // result is looked up by the same dotted names that the bases use.
    auto made = rec::build(m, rows);
    // Property priorities depend on this step, as property_get_priority looks up Method through
    // classes(). Designated initializers must follow the order in which the struct declares its
    // fields, so a new entry can't go just anywhere in the list.
    install_classes(m, {.Class = made["Class"], .Enum = made["Enum"], .EnumAttr = made["EnumAttr"],
                        .Method = made["Method"], .InitMethod = made["InitMethod"],
                        .ClassUpdate = made["Class.Update"]});
}
