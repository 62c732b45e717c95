/*
 * Builds the Python module around the native Core: it binds ImportWatcher, EffectiveConfig and
 * Core, and publishes a few shared objects such as the logger and the Core's C++ table as module
 * attributes. Initialisation runs in a fixed order: sibling modules are imported, quillon.fast's
 * table is checked, the classes are bound, and last the user's configuration is loaded and hung on
 * the Core class. Core's fields reach Python through two property templates, one for plain objects
 * and one for typed peers, and both turn a field that holds nothing yet into an AttributeError.
 * Building a Core from Python stores its two arguments and then hands over to post_init.
 */
#include "tarvine/core.hpp"

// The peers, whose types the bindings name.
#include "tarvine/debugger_bridge.hpp"
#include "tarvine/fast_debug.hpp"
#include "tarvine/ide/main_module.hpp"
#include "tarvine/instrumentation/frame_reloader.hpp"
#include "tarvine/patcher.hpp"
#include "tarvine/quick_config.hpp"
#include "tarvine/reload_engine/module_objects.hpp"
#include "tarvine/reload_engine/object_kinds.hpp"
#include "tarvine/telemetry.hpp"

#include "module_names.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/helpers/polling.hpp"
#include "tarvine/dummy_value.hpp"

#include "seams.hpp"

#include "qn/exceptions.hpp"
#include "qn/gc_pause.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"

namespace nb = nanobind;
#include "qn/pyclass.hpp"
#include "qn/record.hpp"
#include "tarvine/services.hpp"

#include <optional>

namespace {

using namespace quillon::tarvine;
using namespace quillon::tarvine::core;

// inst_ptr does not check the type, so `self` must already be known to be a Core instance.
Core &core_of(nb::handle self) { return *nb::inst_ptr<Core>(self); }

// A field read before its start-up step has run is an AttributeError.
nb::object field_value(const nb::object &value, const char *name) {
    // Only an empty nb::object counts as unset. A field holding None is valid and is returned as
    // None, so "not started yet" and "set to None" stay distinct for Python callers.
    if (!value.is_valid()) {
        PyErr_Format(PyExc_AttributeError, "'Core' object has no attribute '%s'", name);
        // python_error picks up the exception set just above, so the message with the field's name
        // is what Python sees.
        throw nb::python_error();
    }
    return value;
}

// The member pointer is a template argument, so the lambdas need to capture nothing but the name.
// They keep the bare pointer, not a copy of the text, so `name` must outlive the class; the string
// literals passed below do.
template <auto Member>
void bind_object(nb::class_<Core> &cls, const char *name) {
    cls.def_prop_rw(
        name, [name](nb::handle self) { return field_value(core_of(self).*Member, name); },
        [](nb::handle self, nb::object v) { core_of(self).*Member = std::move(v); });
}

// Reads hand out the Python object inside the peer, but writes go through the peer's set().
// SourceModulesPeer, for one, keeps a table pointer that depends on `obj`; assigning `obj` alone
// would leave the two out of step.
template <auto Member>
void bind_peer(nb::class_<Core> &cls, const char *name) {
    cls.def_prop_rw(
        name, [name](nb::handle self) { return field_value((core_of(self).*Member).obj, name); },
        [](nb::handle self, nb::object v) { (core_of(self).*Member).set(std::move(v)); });
}

// The mock claims to be debugging yet reports no breakpoint whatever arguments it gets. Only these
// two names are defined here; other attribute lookups fall to the dummy base type.
nb::object make_mock_debugger_type() {
    namespace rec = qn::record;
    return rec::build_class(quillon::modules::tarvine_core,
                            rec::plain("MockDebugger", {rec::Base(dummy_value::dummy_type())},
                                       {rec::attribute("is_debugging", nb::handle(Py_True)),
                                        rec::method("has_breakpoint_in", [](nb::handle, nb::args, nb::kwargs) {
                                            return false;
                                        })}));
}

} // namespace

// The pause is held in an optional so that it can end before the function does, ahead of the
// configuration load. If a step throws earlier, leaving the scope destroys it and so ends the
// pause as well.
QUILLON_MODULE_INIT(tarvine, core) {
    // Everything up to the user's configuration makes long-lived objects of
    // ours and no garbage: collections meanwhile would only walk them again.
    std::optional<qn::GcPause> paused(std::in_place);
    // Imported with the Core's module: they register their hooks and the
    // service types the Core builds.
    namespace mod = quillon::modules;
    // These imports run before anything is bound below. An exception from one of them leaves this
    // function, so the import of this module fails too.
    for (const char *name : {mod::tarvine_builtin_hooks, mod::tarvine_core_access, mod::tarvine_dummy_value,
                             mod::tarvine_test_harness, mod::tarvine_patcher, mod::tarvine_quick_config,
                             mod::tarvine_debugger, mod::tarvine_fast_debug, mod::tarvine_frames, mod::tarvine_ide,
                             mod::tarvine_user_db, mod::tarvine_telemetry, mod::tarvine_reload_engine_module_objects,
                             mod::tarvine_instrumentation_frame_reloader, mod::fast_code_model_source})
        qn::import(name);
    // quillon.fast's table, checked now: a mismatched install fails here, clearly.
    peers::source_api();
    m.attr("import_hooks") = quillon::seams::own_module(quillon::modules::fast_import_hooks);
    m.attr("MessageError") = quillon::tarvine::errors::message_error();
    m.attr("log_manager") = quillon::tarvine::log_manager::instance_object();
    m.attr("utils") = quillon::seams::own_module(quillon::modules::tarvine_utils);
    qn::set_all(m, {"Core"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::tarvine::log_manager::create(quillon::modules::tarvine_core);
    m.attr("_core_api") = core_api_capsule();
    // Handed over before the Core class is bound further down, so the type is in place by the time
    // Python can build a Core.
    set_mock_debugger_type(make_mock_debugger_type());

    m.def("load_user_config", &load_user_config);

    // `launch` goes through a lambda because the native method wants the Python object as well as
    // the instance behind it.
    services::bind<ImportWatcher>(m, "ImportWatcher", [](nb::handle, ImportWatcher &w) { w.init(); })
        .def_rw("last_activity", &ImportWatcher::last_activity)
        .def_rw("stopped", &ImportWatcher::stopped)
        .def_rw("settled", &ImportWatcher::settled)
        .def_rw("poll_interval", &ImportWatcher::poll_interval)
        .def_rw("warned_many", &ImportWatcher::warned_many)
        .def("on_file_imported", &ImportWatcher::on_file_imported, nb::arg("file").none())
        .def("touch", &ImportWatcher::touch)
        .def("launch", [](nb::handle self) { nb::inst_ptr<ImportWatcher>(self)->launch(self); })
        .def("stop", &ImportWatcher::stop)
        .def("run_loop", &ImportWatcher::run_loop);

    // __init__ runs post_init itself, and the same method is also bound as __post_init__, so a
    // Python call to that name runs the step again on a finished object.
    services::bind_own<EffectiveConfig>(m, "EffectiveConfig", nb::dynamic_attr())
        .def("__init__", [](EffectiveConfig *self, nb::object config) {
            // nanobind passes raw storage to __init__, so the object must be constructed in place
            // before its members or methods are touched.
            new (self) EffectiveConfig{std::move(config)};
            self->post_init();
        }, nb::arg("config").none())
        .def_rw("config", &EffectiveConfig::config)
        .def_rw("log_verbose", &EffectiveConfig::log_verbose)
        .def("__post_init__", &EffectiveConfig::post_init)
        .def_static("override_if_set", &override_if_set, nb::arg("fallback").none(), nb::arg("preferred").none());

    // dynamic_attr gives each instance a __dict__, so Python code can put extra attributes on a
    // Core beyond the ones bound here.
    auto cls = services::bind_own<Core>(m, "Core", nb::dynamic_attr());
    // pointer_and_handle supplies both the raw storage to construct in and the Python object that
    // post_init passes on. Both arguments are stored before post_init, so whatever it builds can
    // already read them from the Core.
    cls.def("__init__", [](nb::pointer_and_handle<Core> self, nb::object project_root, nb::object target) {
        Core *c = new (self.p) Core();
        c->project_root = std::move(project_root);
        c->target = std::move(target);
        c->instrumentation.set(nb::none());
        // Services receive the Core while it is being built.
        nb::inst_mark_ready(self.h);
        c->post_init(self.h);
    }, nb::arg("project_root").none(), nb::arg("target").none());
    bind_object<&Core::project_root>(cls, "project_root");
    bind_object<&Core::target>(cls, "target");
    bind_peer<&Core::patcher>(cls, "patcher");
    bind_peer<&Core::instrumentation>(cls, "instrumentation");
    bind_object<&Core::file_watcher>(cls, "file_watcher");
    // Not a bind_peer field: reading goes through Core::kinds() instead of the raw member, so
    // field_value's unset check does not apply. Writing still goes to the kind_registry peer.
    cls.def_prop_rw(
        "kind_registry", [](nb::handle self) { return core_of(self).kinds().obj; },
        [](nb::handle self, nb::object v) { core_of(self).kind_registry.set(std::move(v)); });
    bind_peer<&Core::user>(cls, "user");
    bind_peer<&Core::source_modules>(cls, "source_modules");
    bind_peer<&Core::module_registry>(cls, "module_registry");
    bind_peer<&Core::extensions>(cls, "extensions");
    bind_peer<&Core::ide>(cls, "ide");
    bind_peer<&Core::quick_config>(cls, "quick_config");
    bind_peer<&Core::fast_debug>(cls, "fast_debug");
    bind_object<&Core::frames>(cls, "frames");
    bind_peer<&Core::debugger>(cls, "debugger");
    bind_object<&Core::user_db>(cls, "user_db");
    bind_peer<&Core::import_watcher>(cls, "import_watcher");
    bind_object<&Core::usage_endpoint>(cls, "usage_endpoint");
    bind_object<&Core::signal_handler>(cls, "signal_handler");
    // The methods bound through a lambda taking `self` need the Python object besides the C++ one,
    // to pass it on.
    cls.def_ro("home_usable", &Core::home_usable)
        .def("__post_init__", [](nb::handle self) { core_of(self).post_init(self); })
        .def("print_debug_info", &Core::print_debug_info)
        .def("report_watched", &Core::report_watched, nb::arg("count").none())
        .def("create_file_watcher", [](nb::handle self) { core_of(self).create_file_watcher(self); })
        .def_static("lookup", &lookup)
        .def("print_blank_if_verbose", &Core::print_blank_if_verbose)
        .def("print_if_verbose", &Core::print_if_verbose, nb::arg("action").none())
        .def_static("is_ready", &is_ready)
        .def_static("is_created", &is_created)
        .def("touch", &Core::touch)
        .def("on_file_imported", &Core::on_file_imported, nb::arg("file").none())
        .def_static("wait_ready", [] {
            // is_ready is looked up on the Python class at each call, so a replacement placed on
            // the class is the one polled.
            return quillon::helpers::common::wait_for(nb::type<Core>().attr("is_ready"), nb::float_(0.1),
                                                      nb::int_(5), false);
        })
        .def_static("with_reason", &with_reason, nb::arg("user_msg").none(), nb::arg("error_text").none() = nb::none())
        .def("report_reload_failure", &Core::report_reload_failure, nb::arg("error_text").none() = nb::none())
        .def("on_deleted", &Core::on_deleted, nb::arg("path").none())
        .def("on_other_modified", &Core::on_other_modified, nb::arg("path").none())
        .def("on_python_modified", &Core::on_python_modified, nb::arg("path").none())
        .def("before_reload", &Core::before_reload, nb::arg("path").none())
        .def("after_reload", &Core::after_reload, nb::arg("path").none(), nb::arg("actions").none())
        .def("on_not_loaded_modified", &Core::on_not_loaded_modified, nb::arg("path").none())
        .def("handle_reload_error", &Core::handle_reload_error, nb::arg("exception").none(),
             nb::arg("path").none() = nb::none())
        .def("handle_other_file", &Core::handle_other_file, nb::arg("path").none())
        .def("reload_file", [](Core &c, nb::handle path) {
            // Each Python call gets a fresh Attempt that is dropped on return; a Python caller
            // sees only the returned value, while a C++ caller can keep its own Attempt and read
            // it afterwards.
            Attempt attempt;
            return c.reload_file(path, attempt);
        }, nb::arg("path").none())
        .def("setup", &Core::setup)
        .def("start_watching", &Core::start_watching)
        .def("launch", &Core::launch)
        .def("run_target", &Core::run_target)
        .def("clear_suspended_frames", &Core::clear_suspended_frames)
        .def("install_signal_handlers", [](nb::handle self) { core_of(self).install_signal_handlers(self); });

    // Loaded once, when this module is first imported (before any Core).
    paused.reset(); // the user's configuration is user code
    // Runs after Core is bound because the result is stored on that class. An exception leaving
    // this call fails the import of the module.
    nb::object config = load_user_config();
    // Class attributes, so every Core shares this configuration unless an instance sets an
    // attribute of the same name.
    cls.attr("config") = config;
    // Built through the Python class, so the __init__ bound above runs, post_init included. It is
    // given the same configuration object, and None is accepted there.
    cls.attr("effective_config") = m.attr("EffectiveConfig")(config);
}
