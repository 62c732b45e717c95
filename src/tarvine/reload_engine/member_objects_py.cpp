// quillon.tarvine.reload_engine.member_objects: the table of the function and
// value kinds.
#include "tarvine/reload_engine/member_objects.hpp"

#include "module_names.hpp"
#include "tarvine/log_manager.hpp"

#include "qn/ast_tree.hpp"
#include "qn/module.hpp"
#include "seams.hpp"
#include "tarvine/code_model/symbol_model.hpp"

namespace nb = nanobind;
namespace rec = qn::record;
namespace ro = quillon::tarvine::reload_engine::reload_objects;
using namespace quillon::tarvine::reload_engine::member_objects;
using namespace quillon::tarvine::reload_engine::member_objects::members;

namespace {

// Builds the table row for a kind's "matches" class method. A classmethod receives the class
// first, so "cls" is named along with the other three; the nb::arg names must stay in the order of
// the function's four handles, because a keyword call is bound by these names. Function and
// NestedFunction have no such row of their own and answer with FunctionBase's function, while List
// and Tuple each bring one because their shared base Iterable has none.
rec::Member kind_class_ops(bool (*matches)(nb::handle, nb::handle, nb::handle, nb::handle)) {
    return rec::classmethod("matches", matches, nb::arg("cls"), nb::arg("symbol"), nb::arg("py_obj"),
                            nb::arg("container"));
}
// Registered on the class, so a kind's priority can be asked for before an instance of it exists.
// A row that leaves it out inherits: Function and NestedFunction use function_base_get_priority,
// whereas Lambda replaces it with its own. Iterable, List and Tuple all leave it out, so for them
// the lookup goes on into the Container base.
rec::Member member_priority(long long (*fn)(nb::handle)) { return rec::classmethod("get_priority", fn, nb::arg("cls")); }
// Also a class method, with the answer coming back as a Python object. Lambda has its own priority
// but no row for this, so it keeps FunctionBase's parent types; Imported is given
// import_get_parent_types, the same function as Import, so a change to that function alters both
// kinds.
rec::Member member_parents(nb::object (*fn)(nb::handle)) { return rec::classmethod("get_parent_types", fn, nb::arg("cls")); }
// Unlike the two helpers above, this makes an instance method: the single handle is the object
// itself, so no argument is named. List and Tuple each override the version they would inherit
// from Iterable, and Function and NestedFunction fall back on FunctionBase's.
rec::Member to_public(nb::object (*fn)(nb::handle)) { return rec::method("to_public", fn); }

// Makes the nested Move class of one function kind. The base is given as a dotted name that an
// earlier row of the table must already have defined. For example, move_row("Lambda",
// "Lambda.Update", &lambda_move_execute) yields Lambda.Move, which derives from Lambda.Update and
// through it from FunctionBase.Update, so the attr_backup field and patched_attrs declared there
// are available to a move as well.
const rec::ClassDef move_row(const char *parent, const char *base, void (*execute)(nb::handle)) {
    // Only execute differs between the three moves; rollback and the pre and post hooks are
    // shared, so an edit to one of those functions affects Function, NestedFunction and Lambda
    // together. Rollback is the very function that FunctionBase.Update registers, which means a
    // move's execute has to leave its state in the form that an update's rollback expects. No
    // kernel is named here because FunctionBase.Update, further up the chain, already names
    // FunctionUpdateKernel.
    return {.name = "Move",
            .bases = {base},
            .members = {rec::attribute("name", nb::str("Move")), rec::method("execute", execute),
                        rec::method("rollback", &function_update_rollback),
                        rec::method("pre_execute", &function_move_pre_execute),
                        rec::method("post_execute", &function_move_post_execute)},
            .parent = parent,
            .repr = false};
}

} // namespace

// Runs once per module initialisation and works in a fixed order: set up the module's own
// attributes, obtain the classes that serve as bases, describe every kind and its nested actions
// as rows, build them, then hand the results to install_classes. The bases have to exist before
// the table is written, since the rows hold the class objects themselves, and install_classes
// comes last because it needs the finished classes.
QUILLON_MODULE_INIT(tarvine, reload_engine_member_objects) {
    // FunctionBase, NestedFunction and CodeContainer are left out of this list although they are
    // built below and passed to install_classes. A new kind therefore needs a decision here as
    // well as a row in the table.
    qn::set_all(m, {"Function", "Lambda", "Dictionary", "DictionaryItem", "Variable", "All", "Import", "Iterable",
                    "List", "Tuple", "Imported"});
    qn::mark_runtime(m);
    // PyModule_AddObjectRef does not steal the reference it is given, so the temporary logger
    // object may be released at the end of the statement while the module keeps its own. A
    // negative result means a Python exception is already set, and nb::python_error carries it out
    // as a C++ exception. The logger takes its name from the module's __name__, so that attribute
    // must be set by now.
    if (PyModule_AddObjectRef(m.ptr(), "logger", nb::object(quillon::tarvine::log_manager::create(nb::str(nb::getattr(m, "__name__")).c_str())).ptr()) < 0)
        throw nb::python_error();
    qn::ast_tree::init();

    const ro::Classes &base = ro::classes();
    // The module kinds, which the kinds here name as parents, are made first.
    quillon::seams::own_module(quillon::modules::tarvine_reload_engine_module_objects);
    // The symbol node classes are made before the reference to them is taken on the next line.
    // install_classes borrows six of them at the end, and those handles must refer to real classes
    // by then.
    quillon::tarvine::code_model::symbol_model::make_node_classes();
    const auto &symbols = quillon::tarvine::code_model::symbol_model::classes();
    // ABC is the second base of both FunctionBase and Iterable. Python searches bases in the order
    // listed, so attributes of Object or Container are found before those of ABC.
    nb::object abc = qn::kept_module("abc").attr("ABC");
    // Here "object" is the engine's own Object class, not Python's builtin. Rows that use it or
    // "container" wrap the class in rec::Base, while bases made in this same table are given as
    // strings.
    nb::object object = base.Object, container = base.Container;
    // These are the bases of the nested action classes, which is where a change is carried out
    // through execute and, where a row supplies it, undone through rollback. The kinds themselves
    // only register handlers such as on_update that take the change.
    const ro::Classes &actions = ro::action_classes();
    // Variable, All, Import and Imported share the single handler variable_on_update, yet each has
    // a nested Update class of its own. Those of All and Import add nothing to Variable.Update;
    // Imported.Update replaces execute and adds a post_execute step. Tuple has a DeepUpdate row
    // but no Update, in keeping with the fact that a Python tuple cannot be changed in place.
    nb::object object_update = actions.ObjectUpdate, object_deep_update = actions.ObjectDeepUpdate;
    nb::object container_update = actions.ContainerUpdate, container_add = actions.ContainerAdd;
    const rec::KernelDef function_kernel_def = rec::kernel_def<FunctionKernel>("FunctionKernel");
    // One definition serves two rows, Dictionary.Update and List.Update, so a change to the layout
    // of ValueUpdateKernel reaches both. Each row has its own post_init, execute and rollback
    // working on that common state.
    const rec::KernelDef value_update_kernel_def = rec::kernel_def<ValueUpdateKernel>("ValueUpdateKernel");
    // Becomes the class attribute patched_attrs of FunctionBase.Update. The Update and Move
    // classes of Function, NestedFunction and Lambda have no row for it and read it by
    // inheritance, so an entry added to kPatchedAttrs counts for all of them.
    nb::list patched;
    for (const char *name : kPatchedAttrs) patched.append(nb::str(name));

    // Order matters: a string base or parent names a row further up, and a nested class is known
    // by its parent's name, a dot and its own. Thus the row "Update" with parent "Function"
    // becomes "Function.Update", which NestedFunction.Update then names as its base. Rows for
    // kinds turn eq off and inherit the hash, since a Python class that defines equality without a
    // hash becomes unhashable; the action rows leave both at their defaults. Designated
    // initialisers must also follow the member order of ClassDef.
    std::vector<rec::ClassDef> rows = {
        // ---- functions
        {.name = "FunctionBase",
         .bases = {rec::Base(object), rec::Base(abc)},
         .fields = {rec::set_later<&FunctionKernel::function>("function")},
         .members = {rec::attribute("type_name", nb::str("Callable")),
                     rec::method("compile_function", &function_base_compile_function, nb::arg("symbol"),
                                 nb::arg("parent"), nb::arg("old_function")),
                     rec::method("on_update", &function_base_on_update, nb::arg("change")),
                     rec::method("on_add", &function_base_on_add, nb::arg("change")),
                     rec::method("on_move", &function_base_on_move, nb::arg("change")),
                     member_priority(&function_base_get_priority), member_parents(&function_base_get_parent_types),
                     kind_class_ops(&function_base_matches),
                     rec::method("get_code", &function_base_get_code), to_public(&function_base_to_public)},
         .post_init = &function_base_post_init,
         .repr = false, .eq = false, .hash = rec::Hash::Inherit,
         .kernel = function_kernel_def},
        {.name = "Update",
         .bases = {rec::Base(object_update)},
         .fields = {{.name = "attr_backup", .default_factory = rec::dict_type(), .init = false,
                     .slot = rec::slot<&FunctionUpdateKernel::attr_backup>()}},
         .members = {rec::attribute("patched_attrs", patched),
                     rec::method("execute", &function_update_execute),
                     rec::method("build_new_function", &function_update_build_new_function, nb::arg("old_function")),
                     rec::method("rollback", &function_update_rollback)},
         .post_init = &function_update_post_init,
         .post_init_alone = true,
         .parent = "FunctionBase",
         .repr = false,
         .kernel = rec::kernel_def<FunctionUpdateKernel>("FunctionUpdateKernel")},
        {.name = "DeepUpdate",
         .bases = {rec::Base(object_deep_update)},
         .members = {rec::method("execute", &function_deep_update_execute),
                     rec::method("rollback", &function_deep_update_rollback)},
         .parent = "FunctionBase",
         .repr = false},
        {.name = "Function",
         .bases = {"FunctionBase", rec::Base(container)},
         .members = {rec::attribute("type_name", nb::str("Function")),
                     rec::method("on_update", &function_on_update, nb::arg("change")),
                     rec::method("on_move", &function_on_move, nb::arg("change")),
                     rec::method("create_child", &function_create_child, nb::arg("symbol")),
                     rec::method("full_type_name", &function_full_type_name)},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "Update", .bases = {"FunctionBase.Update"}, .parent = "Function", .repr = false},
        move_row("Function", "Function.Update", &function_move_execute),
        {.name = "NestedFunction",
         .bases = {"Function"},
         .members = {rec::method("compile_function", &nested_compile_function, nb::arg("symbol"), nb::arg("parent"),
                                 nb::arg("old_function"))},
         .post_init = &nested_post_init,
         .post_init_alone = true,
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "Update",
         .bases = {"Function.Update"},
         .members = {rec::method("execute", &nested_update_execute)},
         .parent = "NestedFunction",
         .repr = false},
        move_row("NestedFunction", "NestedFunction.Update", &nested_move_execute),
        {.name = "CodeContainer",
         .bases = {rec::Base(container)},
         .fields = {{.name = "functions", .default_factory = rec::list_type(), .init = false,
                     .slot = rec::slot<&CodeContainerKernel::functions>()}},
         .members = {rec::method("get_code", &code_container_get_code),
                     rec::method("on_update", &code_container_on_update, nb::arg("change")),
                     rec::method("on_move", &code_container_on_move, nb::arg("change")),
                     rec::method("get_namespace", &code_container_get_namespace),
                     rec::method("create_child", &code_container_create_child, nb::arg("symbol"))},
         .post_init = &code_container_post_init,
         .repr = false, .eq = false, .hash = rec::Hash::Inherit,
         .kernel = rec::kernel_def<CodeContainerKernel>("CodeContainerKernel")},
        {.name = "Lambda",
         .bases = {"FunctionBase"},
         .members = {rec::attribute("type_name", nb::str("Lambda")),
                     rec::method("on_update", &lambda_on_update, nb::arg("change")),
                     rec::method("on_move", &lambda_on_move, nb::arg("change")),
                     kind_class_ops(&lambda_matches), member_priority(&lambda_get_priority), to_public(&lambda_to_public)},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "Update", .bases = {"FunctionBase.Update"}, .parent = "Lambda", .repr = false},
        move_row("Lambda", "Lambda.Update", &lambda_move_execute),

        // ---- values
        {.name = "Variable",
         .bases = {rec::Base(object)},
         .members = {rec::attribute("type_name", nb::str("Variable")), member_parents(&variable_get_parent_types),
                     kind_class_ops(&variable_matches), member_priority(&variable_get_priority),
                     to_public(&variable_to_public),
                     rec::method("on_update", &variable_on_update, nb::arg("change"))},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "Update",
         .bases = {rec::Base(object_update)},
         .members = {rec::method("execute", &variable_update_execute)},
         .parent = "Variable",
         .repr = false},
        {.name = "All",
         .bases = {rec::Base(object)},
         .members = {rec::attribute("type_name", nb::str("All")), member_parents(&all_get_parent_types),
                     kind_class_ops(&all_matches), member_priority(&all_get_priority), to_public(&all_to_public),
                     rec::method("on_update", &variable_on_update, nb::arg("change"))},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "Update", .bases = {"Variable.Update"}, .parent = "All", .repr = false},
        {.name = "Dictionary",
         .bases = {rec::Base(container)},
         .members = {rec::attribute("type_name", nb::str("Dictionary")),
                     rec::method("lookup_child", &dictionary_lookup_child, nb::arg("symbol")),
                     member_parents(&dictionary_get_parent_types), kind_class_ops(&dictionary_matches),
                     member_priority(&dictionary_get_priority),
                     rec::method("get_namespace", &dictionary_get_namespace),
                     rec::method("set_namespace", &dictionary_set_namespace, nb::arg("new_namespace")),
                     rec::method("set_child", &dictionary_set_child, nb::arg("obj")),
                     rec::method("delete_child", &dictionary_delete_child, nb::arg("obj")),
                     to_public(&dictionary_to_public),
                     rec::classmethod("create", &dictionary_create, nb::arg("cls"), nb::arg("symbol"),
                                      nb::arg("py_obj"), nb::arg("parent"), nb::arg("key")),
                     rec::method("on_update", &dictionary_on_update, nb::arg("change"))},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit,
         .kernel = rec::kernel_def<DictionaryKernel>("DictionaryKernel")},
        {.name = "Add",
         .bases = {rec::Base(container_add)},
         .members = {rec::method("execute", &dictionary_add_execute),
                     rec::method("rollback", &dictionary_add_rollback)},
         .parent = "Dictionary",
         .repr = false},
        {.name = "Update",
         .bases = {rec::Base(container_update)},
         .members = {rec::method("execute", &dictionary_update_execute),
                     rec::method("rollback", &dictionary_update_rollback)},
         .post_init = &dictionary_update_post_init,
         .post_init_alone = true,
         .parent = "Dictionary",
         .repr = false,
         .kernel = value_update_kernel_def},
        {.name = "DictionaryItem",
         .bases = {rec::Base(object)},
         .members = {rec::attribute("type_name", nb::str("DictionaryItem")),
                     member_parents(&dictionary_item_get_parent_types), kind_class_ops(&dictionary_item_matches),
                     member_priority(&dictionary_item_get_priority),
                     rec::method("on_update", &dictionary_item_on_update, nb::arg("change"))},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "Update",
         .bases = {rec::Base(object_update)},
         .members = {rec::method("execute", &dictionary_item_update_execute),
                     rec::method("rollback", &dictionary_item_update_rollback)},
         .parent = "DictionaryItem",
         .repr = false},
        {.name = "Import",
         .bases = {rec::Base(object)},
         .members = {rec::attribute("type_name", nb::str("Import")), kind_class_ops(&import_matches),
                     member_parents(&import_get_parent_types), member_priority(&import_get_priority), to_public(&import_to_public),
                     rec::method("on_delete", &import_on_delete, nb::arg("change")),
                     rec::method("on_update", &variable_on_update, nb::arg("change"))},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "Update", .bases = {"Variable.Update"}, .parent = "Import", .repr = false},
        {.name = "Imported",
         .bases = {rec::Base(object)},
         .members = {rec::attribute("type_name", nb::str("Imported")), kind_class_ops(&imported_matches),
                     member_parents(&import_get_parent_types), member_priority(&imported_get_priority),
                     to_public(&imported_to_public),
                     rec::method("on_update", &variable_on_update, nb::arg("change"))},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "Update",
         .bases = {"Variable.Update"},
         .members = {rec::method("execute", &imported_update_execute),
                     rec::method("post_execute", &imported_update_post_execute)},
         .post_init = &imported_update_post_init,
         .parent = "Imported",
         .repr = false,
         .kernel = rec::kernel_def<ImportedUpdateKernel>("ImportedUpdateKernel")},
        {.name = "Iterable",
         .bases = {rec::Base(container), rec::Base(abc)},
         .members = {rec::attribute("type_name", nb::str("Iterable")), member_parents(&iterable_get_parent_types),
                     to_public(&iterable_to_public), rec::method("get_namespace", &iterable_get_namespace),
                     rec::method("create_child", &iterable_create_child, nb::arg("symbol")),
                     rec::method("on_update", &iterable_on_update, nb::arg("change")),
                     rec::method("on_add", &iterable_on_add, nb::arg("change"))},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "List",
         .bases = {"Iterable"},
         .members = {rec::attribute("type_name", nb::str("List")), kind_class_ops(&list_matches),
                     to_public(&list_to_public), rec::method("update", &list_update, nb::arg("items"))},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "Update",
         .bases = {rec::Base(container_update)},
         .members = {rec::method("execute", &list_update_execute), rec::method("rollback", &list_update_rollback)},
         .post_init = &list_update_post_init,
         .post_init_alone = true,
         .parent = "List",
         .repr = false,
         .kernel = value_update_kernel_def},
        {.name = "Tuple",
         .bases = {"Iterable"},
         .members = {rec::attribute("type_name", nb::str("Tuple")), kind_class_ops(&tuple_matches),
                     rec::method("on_update", &tuple_on_update, nb::arg("change")), to_public(&tuple_to_public)},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "DeepUpdate",
         .bases = {rec::Base(object_deep_update)},
         .members = {rec::method("execute", &tuple_deep_update_execute),
                     rec::method("rollback", &tuple_deep_update_rollback)},
         .parent = "Tuple",
         .repr = false},
    };
    // Creates the classes from the rows and returns them by name: a kind under its plain name, a
    // nested class under its dotted one. Renaming a row therefore means changing the lookups below
    // as well as the string bases inside the table.
    auto made = rec::build(m, rows);
    (void)base;
    // Hands the finished classes to the member functions, which are plain C++ and have no other
    // route to them in this table. Function.Update is the one nested class passed along. The
    // symbol classes are borrowed, so the stored objects take references of their own and leave
    // the symbol model's intact. class_kind is passed as an empty nb::object, so nothing may use
    // it as a class on the strength of this call alone.
    install_classes(m, {.FunctionBase = made["FunctionBase"], .Function = made["Function"],
                        .NestedFunction = made["NestedFunction"], .CodeContainer = made["CodeContainer"],
                        .Lambda = made["Lambda"], .Variable = made["Variable"], .All = made["All"],
                        .Dictionary = made["Dictionary"], .DictionaryItem = made["DictionaryItem"],
                        .Import = made["Import"], .Imported = made["Imported"], .Iterable = made["Iterable"],
                        .List = made["List"], .Tuple = made["Tuple"],
                        .sym_function = nb::borrow(symbols.Function), .sym_lambda = nb::borrow(symbols.Lambda),
                        .sym_variable = nb::borrow(symbols.Variable), .sym_dictionary = nb::borrow(symbols.Dictionary),
                        .sym_dictionary_item = nb::borrow(symbols.DictionaryItem),
                        .sym_imported = nb::borrow(symbols.Imported), .class_kind = nb::object(),
                        .FunctionUpdate = made["Function.Update"]});
}
