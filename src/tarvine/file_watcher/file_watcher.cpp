// quillon.tarvine.file_watcher: the producers of file events. No producer
// watches anything yet: launching one only logs.
#include "tarvine/diagnostics/log_manager.hpp"

#include "qn/module.hpp"
#include "qn/pyattr.hpp"

namespace nb = nanobind;

namespace quillon::file_watcher {

// Binds producers to Python that only keep the two objects they are given, `core` and `hooks`.
// Both constructors take them by keyword, and None is accepted for each. The factory makes its
// producer by calling the bound Python class, so both ways of construction end in the same
// `__init__`. Binding order matters in module init: the base must be registered before the
// subclass that names it and before the hooks class nested in it.
struct Hooks {
    nb::object python_file_modified, other_file_modified, not_loaded_file_modified, file_deleted;
};

struct FileEventProducer {
    nb::object core, hooks;
    virtual ~FileEventProducer() = default;
};

struct WatchdogProducer : FileEventProducer {};

struct ProducerFactory {};

// Depends on module init having set the `logger` attribute under this same module name; a rename
// must change both.
nb::object logger() { return qn::attr_at_use("quillon.tarvine.file_watcher", "logger"); }

} // namespace quillon::file_watcher

using namespace quillon::file_watcher;

QUILLON_MODULE_INIT(tarvine, file_watcher) {
    qn::set_all(m, {"WatchdogProducer", "ProducerFactory", "FileEventProducer"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::diagnostics::log_manager::create("quillon.tarvine.file_watcher");

    auto producer = nb::class_<FileEventProducer>(m, "FileEventProducer", nb::dynamic_attr())
        .def("__init__", [](FileEventProducer *self, nb::object core, nb::object hooks) {
            // `__init__` receives raw storage, so the object must be constructed in place before
            // its members can be assigned.
            new (self) FileEventProducer();
            self->core = std::move(core);
            self->hooks = std::move(hooks);
        }, nb::kw_only(), nb::arg("core").none(), nb::arg("hooks").none())
        .def_rw("core", &FileEventProducer::core)
        .def_rw("hooks", &FileEventProducer::hooks)
        .def("launch", [](FileEventProducer &) {})
        .def("report_loaded_modules", [](FileEventProducer &, nb::handle) {}, nb::arg("count").none());

    nb::class_<Hooks>(producer, "Hooks")
        .def("__init__", [](Hooks *self, nb::object a, nb::object b, nb::object c, nb::object d) {
            // Aggregate initialisation goes by position: the members' declared order must stay
            // that of the arguments below.
            new (self) Hooks{std::move(a), std::move(b), std::move(c), std::move(d)};
        }, nb::arg("python_file_modified").none(), nb::arg("other_file_modified").none(),
           nb::arg("not_loaded_file_modified").none(), nb::arg("file_deleted").none())
        .def_rw("python_file_modified", &Hooks::python_file_modified)
        .def_rw("other_file_modified", &Hooks::other_file_modified)
        .def_rw("not_loaded_file_modified", &Hooks::not_loaded_file_modified)
        .def_rw("file_deleted", &Hooks::file_deleted);

    nb::class_<WatchdogProducer, FileEventProducer>(m, "WatchdogProducer", nb::dynamic_attr())
        .def("__init__", [](WatchdogProducer *self, nb::object core, nb::object hooks) {
            new (self) WatchdogProducer();
            self->core = std::move(core);
            self->hooks = std::move(hooks);
        }, nb::kw_only(), nb::arg("core").none(), nb::arg("hooks").none())
        .def("launch", [](WatchdogProducer &) { logger().attr("info")("Starting Watchdog"); });

    // Borrowed: the factory's lambda holds no reference and relies on the module's attribute to
    // keep the class alive.
    nb::handle watchdog = m.attr("WatchdogProducer");
    nb::class_<ProducerFactory>(m, "ProducerFactory")
        .def_static("create", [watchdog](nb::handle core, nb::handle hooks) {
            return watchdog(nb::arg("core") = core, nb::arg("hooks") = hooks);
        }, nb::kw_only(), nb::arg("core").none(), nb::arg("hooks").none());
}
