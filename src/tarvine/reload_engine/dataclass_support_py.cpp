// quillon.tarvine.reload_engine.dataclass_support: the dataclass kind's table.
#include "tarvine/reload_engine/dataclass_kind.hpp"

#include "module_names.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;
namespace rec = qn::record;
namespace ro = quillon::tarvine::reload_engine::reload_objects;
namespace co = quillon::tarvine::reload_engine::class_objects;
using namespace quillon::tarvine::reload_engine::dataclass_support;
using namespace quillon::tarvine::reload_engine::dataclass_support::members;

// Builds the Python classes of the dataclass kind when the module is imported, tying their methods
// to the C++ functions declared in the header. DataClass extends the general class kind, and its
// Update action extends ClassUpdate and is nested in it through the parent entry. Both bases are
// read from the class_objects state, so that state must be filled before this runs.
QUILLON_MODULE_INIT(tarvine, reload_engine_dataclass_support) {
    // Update is left out because it is reached through its owner, as DataClass.Update.
    qn::set_all(m, {"DataClass"});
    qn::mark_runtime(m);
    nb::object cls = co::classes().Class;
    // Filled from kTrackedAttrs, so the Python-visible tracked_attrs has the same five names in
    // the same order, from __dataclass_fields__ to __init__.
    nb::list tracked;
    for (const char *name : kTrackedAttrs) tracked.append(nb::str(name));
    // saved_attrs and added_attrs come from factories, so each Update starts with its own empty
    // dict and list and shares no rollback data with another; init = false keeps them out of the
    // constructor's arguments.
    std::vector<rec::ClassDef> rows = {
        {.name = "DataClass",
         .bases = {rec::Base(cls)},
         .members = {rec::attribute("type_name", nb::str("DataClass")),
                     rec::classmethod("matches", &dataclass_matches, nb::arg("cls"), nb::arg("symbol"),
                                      nb::arg("py_obj"), nb::arg("container")),
                     rec::method("on_update", &dataclass_on_update, nb::arg("change")),
                     rec::method("on_add", &dataclass_on_add, nb::arg("change")),
                     rec::method("create_child", &dataclass_create_child, nb::arg("symbol")),
                     rec::method("to_public", &dataclass_to_public),
                     rec::classmethod("get_priority", &dataclass_get_priority, nb::arg("cls"))},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "Update",
         .bases = {rec::Base(co::classes().ClassUpdate)},
         .fields = {rec::given<&ro::ActionKernel::obj>("obj"), rec::given<&ro::ActionKernel::node>("node"),
                    rec::set_later<&ro::ActionKernel::namespace_backup>("namespace_backup"),
                    rec::set_later<&ro::ActionKernel::scope>("scope"),
                    {.name = "saved_attrs", .default_factory = rec::dict_type(), .init = false,
                     .slot = rec::slot<&co::ClassActionKernel::saved_attrs>()},
                    {.name = "added_attrs", .default_factory = rec::list_type(), .init = false,
                     .slot = rec::slot<&co::ClassActionKernel::added_attrs>()}},
         .members = {rec::attribute("name", nb::str("Update")),
                     rec::attribute("tracked_attrs", tracked),
                     rec::method("execute", &dataclass_update_execute),
                     rec::method("rollback", &dataclass_update_rollback)},
         .post_init = &dataclass_update_post_init,
         .parent = "DataClass",
         .repr = false,
         .kernel = rec::kernel_def<co::ClassActionKernel>("ClassActionKernel")},
    };
    // Comes before install, which is handed the module once its classes are built.
    rec::build(m, rows);
    install(m);
}
