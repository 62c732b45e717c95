// quillon.tarvine.reload_engine.reload_objects: the family's table.
#include "tarvine/reload_engine/reload_objects.hpp"

#include "module_names.hpp"
#include "tarvine/log_manager.hpp"

#include "qn/exceptions.hpp"
#include "qn/gil.hpp"
#include "qn/module.hpp"
#include "qn/scope.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
namespace rec = qn::record;
using namespace quillon::tarvine::reload_engine::reload_objects;
using namespace quillon::tarvine::reload_engine::reload_objects::members;

namespace {

// Accepts the instance and does nothing with it. Only the Object row names it as post_init;
// BaseObject and Container leave that slot unset.
void no_hook(nb::handle) {}

// Turns name and flag pairs into a new Python dict that the caller owns. Module init publishes two
// such dicts, object_dataclass and action_dataclass.
nb::object record_options(std::initializer_list<std::pair<const char *, bool>> options) {
    nb::dict d;
    // Each flag becomes a real Python bool, and a name given twice would keep its last value. For
    // example {{"repr", false}, {"eq", false}} gives {"repr": False, "eq": False}.
    for (auto &[k, v] : options) d[k] = nb::bool_(v);
    return d;
}

// Fetches the abstract base that rows in both tables list among their bases. Inheriting from ABC
// gives a class the ABCMeta metaclass, which is why making these classes runs Python code.
nb::object abc_base() { return qn::kept_module("abc").attr("ABC"); }

// The objects: every import makes engine modules (Container's kind).
std::vector<rec::ClassDef> object_rows() {
    nb::object abc = abc_base();
    // Object is the row that names this kernel. Container names none, and its fields point at
    // members of ObjectKernel, so any state a Container field needs has to be a member there.
    const rec::KernelDef object_kernel_def = rec::kernel_def<ObjectKernel>("ObjectKernel");
    // One argument object serves describe and describe_full, so both take the same keyword with
    // the same default: a call that leaves it out passes False.
    const nb::arg_v sanitize = nb::arg("sanitize") = false;
    // The rows run from base to derived, because Object names "BaseObject" and Container names
    // "Object" as strings; keep that order when adding a row. A member name repeated in a later
    // row overrides the inherited one: Container binds its own get_actions, on_update,
    // get_priority and to_public, while on_delete, on_move and holds stay as Object has them. Repr
    // generation is switched off in each row, which leaves BaseObject's own __repr__ member in
    // force.
    return {
        {.name = "BaseObject",
         .bases = {rec::Base(abc)},
         .fields = {rec::given<&BaseObjectKernel::module>("module"), rec::given<&BaseObjectKernel::py_obj>("py_obj"),
                    rec::given<&BaseObjectKernel::symbol>("symbol")},
         .members = {rec::attribute("namespace", nb::str("")),
                     rec::attribute("type_name", nb::str("BaseObject")),
                     rec::method("describe", &object_describe, sanitize),
                     rec::method("describe_full", &object_describe_full, sanitize),
                     rec::method("titled", &object_titled, nb::arg("full_name")),
                     rec::method("full_type_name", &object_full_type_name),
                     rec::method("to_public_as", &object_to_public_as, nb::arg("kind"), nb::arg("kwonly_args")),
                     rec::method("to_public", &object_to_public),
                     rec::method("__repr__", &object_repr)},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit,
         .kernel = rec::kernel_def<BaseObjectKernel>("BaseObjectKernel")},
        {.name = "Object",
         .bases = {"BaseObject", rec::Base(abc)},
         .fields = {rec::given<&ObjectKernel::parent>("parent"), rec::given<&ObjectKernel::key>("key")},
         .members = {rec::attribute("type_name", nb::str("Object")),
                     rec::classmethod("create", &object_create, nb::arg("cls"), nb::arg("symbol"), nb::arg("py_obj"),
                                      nb::arg("parent"), nb::arg("key")),
                     rec::classmethod("get_priority", &object_get_priority, nb::arg("cls")),
                     rec::classmethod("get_parent_types", &object_get_parent_types, nb::arg("cls")),
                     rec::method("get_actions", &object_get_actions, nb::arg("change")),
                     rec::method("on_update", &object_on_update, nb::arg("change")),
                     rec::method("on_replace", &object_on_replace, nb::arg("change")),
                     rec::method("on_delete", &object_on_delete, nb::arg("change")),
                     rec::method("on_move", &object_on_move, nb::arg("change")),
                     rec::method("on_not_reloaded", &object_on_not_reloaded, nb::arg("change")),
                     rec::method("holds", &object_holds, nb::arg("py_obj")),
                     rec::classmethod("matches", &object_matches, nb::arg("cls"), nb::arg("symbol"),
                                      nb::arg("py_obj"), nb::arg("container"))},
         .post_init = &no_hook,
         .repr = false, .eq = false, .hash = rec::Hash::Inherit,
         .kernel = object_kernel_def},
        {.name = "Container",
         .bases = {"Object", rec::Base(abc)},
         .fields = {rec::given<&ObjectKernel::symbol>("symbol"), rec::given<&ObjectKernel::parent>("parent")},
         .members = {rec::attribute("type_name", nb::str("Container")),
                     rec::method("find_child_type", &container_find_child_type, nb::arg("symbol"), nb::arg("py_obj")),
                     rec::method("get_actions", &container_get_actions, nb::arg("change")),
                     rec::method("on_exec", &container_on_exec, nb::arg("change")),
                     rec::method("on_add", &container_on_add, nb::arg("change")),
                     rec::method("on_update", &container_on_update, nb::arg("change")),
                     rec::method("create_child", &container_create_child, nb::arg("symbol")),
                     rec::method("lookup_child", &container_lookup_child, nb::arg("symbol")),
                     rec::method("get_namespace", &container_get_namespace),
                     rec::method("set_namespace", &container_set_namespace, nb::arg("new_namespace")),
                     rec::method("set_child", &container_set_child, nb::arg("obj")),
                     rec::method("delete_child", &container_delete_child, nb::arg("obj")),
                     rec::classmethod("get_priority", &container_get_priority, nb::arg("cls")),
                     rec::method("to_public", &container_to_public),
                     rec::property("child_types", &container_child_types),
                     rec::method("get_exec_namespace", &container_get_exec_namespace),
                     rec::method("instrument_node", &container_instrument_node, nb::arg("node"),
                                 nb::arg("module_symbol") = nb::none()),
                     rec::method("eval_node", &container_eval_node, nb::arg("node"),
                                 nb::arg("module_symbol") = nb::none()),
                     rec::method("exec_node", &container_exec_node, nb::arg("node"),
                                 nb::arg("module_symbol") = nb::none(), nb::arg("push") = true)},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
    };
}

// The actions, with the classes nested in Object and Container.
std::vector<rec::ClassDef> action_rows() {
    nb::object abc = abc_base();
    // A borrowed handle is enough here, since the interpreter itself keeps the built-in Exception
    // type alive. Only ChildLookupError uses it as a base.
    nb::handle exception = PyExc_Exception;
    // One kernel holds the state of the whole Action family. Action's row names it, and the
    // derived rows only choose which of its members they expose: NotReloaded, Exec and Add all
    // expose node, for example. A new field on any action therefore needs a member in
    // ActionKernel. Referrer and ExecResult are not actions and bring kernels of their own.
    const rec::KernelDef action_kernel_def = rec::kernel_def<ActionKernel>("ActionKernel");
    // Shared by every describe in this table and by the two format classmethods, so that sanitize
    // defaults to False in all of them alike.
    const nb::arg_v sanitize = nb::arg("sanitize") = false;
    // A row with .parent is nested in that class and is known by its dotted path. That keeps the
    // two rows named Update apart: the first is "Object.Update", the second "Container.Update",
    // which takes the first as its base. A row that refers to another comes after it, as Referrer
    // follows "Object.DeepUpdate". Object and Container are not rows here; make_actions supplies
    // them. DeepUpdate's referrers field has a list factory instead of a default value, so
    // instances do not share one list.
    return {
        {.name = "Action",
         .bases = {rec::Base(abc)},
         .fields = {rec::given<&ActionKernel::obj>("obj"), rec::set_later<&ActionKernel::start_line>("start_line"),
                    rec::set_later<&ActionKernel::end_line>("end_line"),
                    rec::set_later<&ActionKernel::enabled>("enabled", nb::bool_(true))},
         .members = {rec::attribute("name", nb::str("Action")),
                     rec::method("log", &action_log),
                     rec::method("rollback", &action_rollback),
                     rec::method("execute", &action_execute),
                     rec::method("perform", &action_perform),
                     rec::method("pre_execute", &action_pre_execute),
                     rec::method("post_execute", &action_post_execute),
                     rec::method("__repr__", &action_repr),
                     rec::method("get_start_line", &action_get_start_line),
                     rec::method("get_end_line", &action_get_end_line),
                     rec::method("describe", &action_describe, sanitize),
                     rec::classmethod("format_description", &action_format_description, nb::arg("cls"),
                                      nb::arg("obj"), nb::arg("start_line"), nb::arg("end_line"), sanitize),
                     rec::classmethod("format_symbol_description", &action_format_symbol_description,
                                      nb::arg("cls"), nb::arg("symbol"), nb::arg("start_line"), nb::arg("end_line"),
                                      sanitize),
                     rec::method("to_public_as", &action_to_public_as, nb::arg("kind")),
                     rec::method("to_public", &action_to_public),
                     rec::method("get_order", &action_get_order)},
         .post_init = &action_post_init,
         .repr = false,
         .kernel = action_kernel_def},
        {.name = "NamespaceAction",
         .bases = {"Action", rec::Base(abc)},
         .fields = {rec::set_later<&ActionKernel::parent>("parent"),
                    rec::set_later<&ActionKernel::namespace_backup>("namespace_backup"),
                    rec::set_later<&ActionKernel::scope>("scope", nb::borrow(Py_NotImplemented))},
         .members = {rec::attribute("name", nb::str("Update")),
                     rec::method("pre_execute", &namespace_action_pre_execute),
                     rec::method("rollback", &namespace_action_rollback)},
         .repr = false},
        {.name = "Update",
         .bases = {"Action"},
         .fields = {rec::given<&ActionKernel::obj>("obj"), rec::given<&ActionKernel::new_symbol>("new_symbol"),
                    rec::set_later<&ActionKernel::parent>("parent"),
                    rec::set_later<&ActionKernel::namespace_backup>("namespace_backup"),
                    rec::set_later<&ActionKernel::scope>("scope")},
         .members = {rec::attribute("name", nb::str("Update")),
                     rec::method("execute", &update_execute),
                     rec::method("get_start_line", &update_get_start_line),
                     rec::method("get_end_line", &update_get_end_line),
                     rec::method("rollback", &update_rollback),
                     rec::method("to_public", &update_to_public)},
         .post_init = &update_post_init,
         .parent = "Object",
         .repr = false},
        {.name = "Delete",
         .bases = {"Action"},
         .fields = {rec::given<&ActionKernel::obj>("obj"), rec::set_later<&ActionKernel::parent>("parent")},
         .members = {rec::attribute("name", nb::str("Delete")),
                     rec::method("execute", &delete_execute),
                     rec::method("rollback", &delete_rollback),
                     rec::method("describe", &delete_describe, sanitize)},
         .post_init = &delete_post_init,
         .parent = "Object",
         .repr = false},
        {.name = "NotReloaded",
         .bases = {"Action"},
         .fields = {rec::given<&ActionKernel::obj>("obj"), rec::given<&ActionKernel::node>("node"),
                    rec::given<&ActionKernel::reason>("reason")},
         .members = {rec::attribute("name", nb::str("NotReloaded")),
                     rec::method("execute", &not_reloaded_execute),
                     rec::method("post_execute", &not_reloaded_post_execute),
                     rec::method("rollback", &not_reloaded_rollback),
                     rec::method("get_start_line", &exec_get_start_line),
                     rec::method("get_end_line", &exec_get_end_line),
                     rec::method("describe", &not_reloaded_describe, sanitize)},
         .parent = "Object",
         .repr = false},
        {.name = "DeepUpdate",
         .bases = {"Action"},
         .fields = {rec::given<&ActionKernel::obj>("obj"), rec::given<&ActionKernel::new_symbol>("new_symbol"),
                    rec::set_later<&ActionKernel::parent>("parent"),
                    {.name = "referrers", .default_factory = rec::list_type(), .init = false,
                     .slot = rec::slot<&ActionKernel::referrers>()}},
         .members = {rec::attribute("name", nb::str("DeepUpdate")),
                     rec::method("get_referrers", &deep_update_get_referrers, nb::arg("obj")),
                     rec::method("replace_references", &deep_update_replace_references, nb::arg("replaced"),
                                 nb::arg("replacement")),
                     rec::method("execute", &deep_update_execute),
                     rec::method("rollback", &deep_update_rollback),
                     rec::method("to_public", &deep_update_to_public)},
         .post_init = &deep_update_post_init,
         .parent = "Object",
         .repr = false},
        {.name = "Referrer",
         .fields = {rec::given<&ReferrerKernel::py_obj>("py_obj"), rec::given<&ReferrerKernel::mapping>("mapping"),
                    rec::given<&ReferrerKernel::key>("key"), rec::given<&ReferrerKernel::value>("value"),
                    rec::given<&ReferrerKernel::manager>("manager")},
         .members = {rec::method("perform", &referrer_perform)},
         .parent = "Object.DeepUpdate",
         .kernel = rec::kernel_def<ReferrerKernel>("ReferrerKernel")},
        {.name = "Update", .bases = {"Object.Update"}, .parent = "Container", .repr = false},
        {.name = "Exec",
         .bases = {"Action"},
         .fields = {rec::given<&ActionKernel::obj>("obj"), rec::given<&ActionKernel::node>("node"),
                    rec::set_later<&ActionKernel::namespace_backup>("namespace_backup")},
         .members = {rec::attribute("name", nb::str("Exec")),
                     rec::method("execute", &exec_execute),
                     rec::method("get_start_line", &exec_get_start_line),
                     rec::method("get_end_line", &exec_get_end_line),
                     rec::method("rollback", &exec_rollback),
                     rec::method("describe", &exec_describe, sanitize)},
         .post_init = &exec_post_init,
         .parent = "Container",
         .repr = false},
        {.name = "Add",
         .bases = {"NamespaceAction"},
         .fields = {rec::given<&ActionKernel::obj>("obj"), rec::given<&ActionKernel::old_symbol>("old_symbol"),
                    rec::given<&ActionKernel::new_symbol>("new_symbol"), rec::given<&ActionKernel::node>("node"),
                    rec::given<&ActionKernel::symbols>("symbols"),
                    rec::set_later<&ActionKernel::namespace_backup>("namespace_backup")},
         .members = {rec::attribute("name", nb::str("Add")),
                     rec::method("execute", &add_execute),
                     rec::method("describe", &add_describe, sanitize),
                     rec::method("to_public", &add_to_public),
                     rec::method("get_start_line", &exec_get_start_line),
                     rec::method("get_end_line", &exec_get_end_line)},
         .post_init = &add_post_init,
         .parent = "Container",
         .repr = false},
        {.name = "ExecResult",
         .fields = {rec::given<&ExecResultKernel::code>("code"), rec::given<&ExecResultKernel::variables>("variables")},
         .kernel = rec::kernel_def<ExecResultKernel>("ExecResultKernel")},
        {.name = "ChildLookupError",
         .bases = {rec::Base(exception)},
         .fields = {{"key", rec::str_type}, {"parent"}},
         .post_init = &child_lookup_error_post_init},
    };
}

// Both globals are plain handles, which count no reference and release nothing when statics are
// destroyed, a time at which the interpreter may already be gone. Module init sets them before it
// registers anything that leads to make_actions.
nb::handle g_module;    // the module, kept by sys.modules
nb::handle g_make_lock; // an RLock, kept for the process
// The first flag turns true once and stays so; the second is true only while a build is running.
// Both are read and written with g_make_lock held, so they need no atomics.
bool g_actions_made = false, g_making_actions = false;

// Makes the actions' classes once. Their making runs Python code (the
// metaclass), so a thread that reads one meanwhile waits on the lock, with
// the GIL released, and then finds them made.
void make_actions() {
    // Declared first so that it is destroyed last: the scope exit below resets its flag while the
    // lock is still held. Another thread therefore never sees g_making_actions as true.
    qn::PyLockGuard guard(g_make_lock);
    // Tested under the lock, so a thread that waited for another's build leaves here with the
    // classes ready.
    if (g_actions_made) return;
    // The lock is reentrant, so the building thread itself gets past it. If Python code run by the
    // build reads Object.Update, for instance, nested_action calls back into this function and
    // ends here with a RuntimeError instead of starting a second build inside the first.
    if (g_making_actions) qn::raise<qn::RuntimeError>("the reload actions' classes are read while they are made");
    g_making_actions = true;
    // Clears the flag on return and on an exception alike. After a failed build g_actions_made is
    // still false, so the next read tries again instead of meeting the error above.
    auto done = qn::on_scope_exit([] { g_making_actions = false; });
    // These are the classes module init handed to install_classes, which is why that call has to
    // come before any lazy read.
    const Classes &c = classes();
    // The map resolves names that action_rows uses but does not define: "Object" and "Container"
    // appear there as parents. The result is looked up by dotted path, so a nested class is found
    // under its full name.
    rec::Built made = rec::build(g_module, action_rows(),
                                 {{"BaseObject", c.BaseObject}, {"Object", c.Object}, {"Container", c.Container}});
    // The arguments go by position, so their order must match the parameters of
    // set_action_classes. Within the braces the three classes of Object come first, then the two
    // of Container. NotReloaded and Exec are built as well but are not passed on here.
    set_action_classes(made["Action"], made["NamespaceAction"], made["ExecResult"], made["ChildLookupError"],
                       made["Object.DeepUpdate.Referrer"],
                       {made["Object.Update"], made["Object.Delete"], made["Object.DeepUpdate"], made["Container.Update"],
                        made["Container.Add"]});
    // Set last, once the classes are both built and handed over. An exception in either step
    // leaves it false.
    g_actions_made = true;
}

// Getter for an action class that lives at module level. The name is a template argument, so each
// instantiation is a plain function without state, and its address can be registered in module
// init.
template <const char *Name>
nb::object action_global() {
    // The first read of any one name makes all the action classes; later calls take the lock and
    // return at once.
    make_actions();
    return qn::bound_global(g_module, Name);
}

// A class nested in Object (or Container), as the making left it there.
template <bool InContainer, const char *Name>
nb::object nested_action() {
    // Has to run before the lookup below, since the nested class does not exist until the build
    // has put it on its owner.
    make_actions();
    const Classes &c = classes();
    // The flag picks the owner, which matters for Update, a name both classes have: with true this
    // reads Container.Update, with false its base Object.Update.
    return nb::getattr(InContainer ? c.Container : c.Object, Name);
}

// Named arrays are needed because a string literal cannot be a template argument, whereas a
// constexpr array with static storage can. Each spelling must equal the .name of its row in
// action_rows, or the getters would ask for a class that was never made. kUpdate serves both
// Object and Container.
constexpr const char kAction[] = "Action", kNamespaceAction[] = "NamespaceAction", kExecResult[] = "ExecResult",
                     kChildLookupError[] = "ChildLookupError", kUpdate[] = "Update", kDelete[] = "Delete",
                     kNotReloaded[] = "NotReloaded", kDeepUpdate[] = "DeepUpdate", kExec[] = "Exec", kAdd[] = "Add";

} // namespace

// Builds the object classes at import and only registers getters for the action classes, so their
// cost falls on the first read. The order matters: the module handle, the lock and the installed
// classes must be in place before a getter can run, because make_actions uses all three.
QUILLON_MODULE_INIT(tarvine, reload_engine_reload_objects) {
    // Action is listed although it is made lazily, so a star import, which reads each listed name,
    // also makes the action classes.
    qn::set_all(m, {"Action", "Object", "Container", "object_dataclass", "action_dataclass"});
    qn::mark_runtime(m);
    // PyModule_AddObjectRef takes a reference of its own, and the temporary nb::object drops ours
    // at the end of the statement, so nothing leaks on either path. A negative result means a
    // Python exception is set, which python_error then carries out of the init. The logger is
    // named after the module's own __name__.
    if (PyModule_AddObjectRef(m.ptr(), "logger", nb::object(quillon::tarvine::log_manager::create(nb::str(nb::getattr(m, "__name__")).c_str())).ptr()) < 0)
        throw nb::python_error();
    // The same choices that object_rows spells out as .repr = false and .eq = false, published as
    // a dict.
    if (PyModule_AddObjectRef(m.ptr(), "object_dataclass", nb::object(record_options({{"repr", false}, {"eq", false}})).ptr()) < 0)
        throw nb::python_error();
    // Holds only repr, in line with action_rows, where .eq is left at its default.
    if (PyModule_AddObjectRef(m.ptr(), "action_dataclass", nb::object(record_options({{"repr", false}})).ptr()) < 0)
        throw nb::python_error();
    g_module = m;
    // release() gives the reference up to the handle, so the lock is never freed. It must be an
    // RLock: with a plain Lock, a thread that read an action class during its own build would wait
    // for itself forever and never reach the RuntimeError in make_actions.
    g_make_lock = qn::kept_module("_thread").attr("RLock")().release();
    auto made = rec::build(m, object_rows());
    // Gives the rest of the engine the three classes together with a pointer to make_actions. From
    // here on classes() has what a build needs.
    install_classes(m, {.BaseObject = made["BaseObject"], .Object = made["Object"], .Container = made["Container"]},
                    &make_actions);
    // These four are the rows of action_rows that have no .parent, so they are globals of the
    // module. The nested classes are registered on their owners below.
    qn::lazy_globals(m, {{kAction, &action_global<kAction>},
                         {kNamespaceAction, &action_global<kNamespaceAction>},
                         {kExecResult, &action_global<kExecResult>},
                         {kChildLookupError, &action_global<kChildLookupError>}});
    // std::pair decays each array to const char * and each function to a pointer. The elements
    // thus share one type, as the braced list requires, even though the names differ in length.
    for (auto [name, make] : {std::pair{kUpdate, &nested_action<false, kUpdate>},
                              std::pair{kDelete, &nested_action<false, kDelete>},
                              std::pair{kNotReloaded, &nested_action<false, kNotReloaded>},
                              std::pair{kDeepUpdate, &nested_action<false, kDeepUpdate>}})
        qn::lazy_class_attribute(made["Object"], name, make);
    // Container registers an Update of its own because ordinary class lookup would otherwise find
    // the one inherited from Object. Exec and Add exist on Container alone.
    for (auto [name, make] : {std::pair{kUpdate, &nested_action<true, kUpdate>},
                              std::pair{kExec, &nested_action<true, kExec>},
                              std::pair{kAdd, &nested_action<true, kAdd>}})
        qn::lazy_class_attribute(made["Container"], name, make);
}
