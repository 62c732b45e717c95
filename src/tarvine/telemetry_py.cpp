// quillon.tarvine.telemetry: the usage events, the runs and the reporting
// user. Importing it starts nothing, reads no file and sends nothing.
#include "tarvine/telemetry.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/log_manager.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"

namespace nb = nanobind;

// Runs in a fixed order: the rows are described, rec::build turns them into classes, and only then
// can set_classes and set_thread_bodies hand the results to the C++ side. Code that reaches the
// classes through loaded_classes depends on set_classes having run here.
QUILLON_MODULE_INIT(tarvine, telemetry) {
    using namespace quillon::tarvine;
    using namespace quillon::tarvine::telemetry;
    using K = TelemetryKernel;
    qn::set_all(m, {"Run", "User"});
    qn::mark_runtime(m);
    m.attr("logger") = log_manager::create(quillon::modules::tarvine_telemetry);
    // The returned modules are dropped, so both calls are made for their effect: loaded_classes in
    // user_db.cpp uses the same call to have a module made and its classes set.
    quillon::seams::own_module(quillon::modules::tarvine_web_services_usage_api);
    quillon::seams::own_module(quillon::modules::tarvine_user_db);

    // TelemetryObject and TelemetryEvent name this kernel; the other rows name none and derive
    // from one of those two. Events, runs and users therefore share the one TelemetryKernel
    // struct, and a row's fields pick the members its class exposes.
    const rec::KernelDef kernel = rec::kernel_def<K>("TelemetryKernel");
    nb::object abc = qn::kept_module("abc").attr("ABC");
    nb::object env = quillon::seams::env();
    // Makes a NoInternetRun false in a truth test even while it holds queued events. The
    // InternetRun row defines no __bool__, so a truth test of the run can tell the registered one
    // from the offline one.
    auto no_bool = [](nb::handle) { return false; };
    // Each base given by name stands in an earlier row, so keep that order when adding a class:
    // FileEvent, then FileError, then UserError. UserError lists no field because path,
    // target_module and line reach it through those two.
    std::vector<rec::ClassDef> rows = {
        {.name = "TelemetryObject",
         .fields = {rec::given<&K::usage_endpoint>("usage_endpoint")},
         .members = {rec::attribute("display_name", nb::str("telemetry object"))},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit,
         .kernel = kernel},
        // The events: immutable by convention, stamped when made.
        {.name = "TelemetryEvent",
         .fields = {{.name = "timestamp", .default_value = nb::none(), .init = false, .slot = timestamp_slot()}},
         .post_init = &event_post_init,
         .kernel = kernel},
        {.name = "LogEvent", .bases = {"TelemetryEvent"}, .fields = {rec::given<&K::log_records>("log_records")}},
        {.name = "FileEvent",
         .bases = {"TelemetryEvent", rec::Base(abc)},
         .fields = {rec::given<&K::path>("path"), rec::given<&K::target_module>("target_module")}},
        {.name = "ReloadEvent", .bases = {"FileEvent"}, .fields = {rec::given<&K::actions>("actions")}},
        {.name = "FileError", .bases = {"FileEvent", rec::Base(abc)}, .fields = {rec::given<&K::line>("line")}},
        {.name = "UserError", .bases = {"FileError"}},
        {.name = "FrameErrorEvent", .bases = {"FileError"}, .fields = {rec::given<&K::full_name>("full_name")}},
        {.name = "ExtensionUse", .bases = {"TelemetryEvent"}, .fields = {rec::given<&K::extension>("extension")}},
        // The runs.
        {.name = "Run",
         .bases = {"TelemetryObject"},
         .fields = {rec::given<&K::uuid>("uuid"), rec::given<&K::user_msg>("user_msg"), rec::given<&K::user>("user")},
         .members = {rec::attribute("display_name", nb::str("run")),
                     rec::method("send_event", [](nb::handle, nb::handle) {
                         // The base run has no way to send. InternetRun and NoInternetRun both put
                         // their own send_event in its place, and a new kind of run has to do so
                         // too.
                         qn::raise<qn::NotImplementedError>("Run.send_event");
                     }, nb::arg("event"))},
         .repr = false},
        {.name = "InternetRun",
         .bases = {"Run"},
         .fields = {rec::set_later<&K::run_api>("run_api")},
         .members = {rec::method("send_event", &internet_send_event, nb::arg("event")),
                     rec::method("send_frame_error", &send_frame_error, nb::arg("event")),
                     rec::method("send_reload", &send_reload, nb::arg("event")),
                     rec::method("send_logs", &send_logs, nb::arg("event")),
                     rec::method("send_user_error", &send_user_error, nb::arg("event")),
                     rec::method("send_extension_use", &send_extension_use, nb::arg("event"))},
         .post_init = &internet_run_post_init,
         .repr = false},
        {.name = "NoInternetRun",
         .bases = {"Run"},
         .fields = {rec::set_later<&K::uuid>("uuid", nb::str("<no_uuid>")),
                    rec::set_later<&K::user_msg>("user_msg"),
                    {.name = "queued_events", .default_factory = rec::list_type(), .init = false,
                     .slot = rec::slot<&K::queued_events>()}},
         .members = {rec::method("__bool__", no_bool),
                     rec::method("send_event", &no_internet_send_event, nb::arg("event"))},
         .post_init = &no_internet_run_post_init,
         .repr = false},
        // The user.
        {.name = "User",
         .bases = {"TelemetryObject"},
         .fields = {rec::given<&K::user_db>("user_db"), rec::given<&K::core>("core"),
                    rec::set_later<&K::run_id>("run_id"), rec::set_later<&K::no_internet_run>("no_internet_run"),
                    rec::set_later<&K::internet_run>("internet_run"), rec::set_later<&K::uuid>("uuid")},
         .members = {rec::attribute("display_name", nb::str("user")),
                     // Read once, now: later changes of the settings do not reach them.
                     rec::attribute("sub_process", env.attr("sub_process")),
                     rec::attribute("parent_run_id", env.attr("parent_run_id")),
                     rec::method("get_machine", &user_get_machine),
                     rec::property("run", &run_property),
                     rec::method("create_run", &user_create_run),
                     rec::method("start_run_creation", &user_start_run_creation)},
         .post_init = &user_post_init,
         .repr = false},
    };
    rec::Built built = rec::build(m, rows);
    // Classes holds bare handles, which own no reference, so qn::keep ties each class to the
    // module for C++ to use later. The shared bases, such as Run and FileEvent, are not handed
    // over.
    set_classes({.log_event = qn::keep(m, built["LogEvent"]),
                 .reload_event = qn::keep(m, built["ReloadEvent"]),
                 .user_error = qn::keep(m, built["UserError"]),
                 .frame_error_event = qn::keep(m, built["FrameErrorEvent"]),
                 .extension_use = qn::keep(m, built["ExtensionUse"]),
                 .no_internet_run = qn::keep(m, built["NoInternetRun"]),
                 .internet_run = qn::keep(m, built["InternetRun"]),
                 .user = qn::keep(m, built["User"])});

    m.def("get_installed_packages", &get_installed_packages);
    // The C++ declaration has no default for daemon, so only Python callers may leave it out, and
    // they get True.
    m.def("run_in_thread", [](nb::handle target, bool daemon) { run_in_thread(target, daemon); },
          nb::arg("target"), nb::arg("daemon") = true);
    // Bodies of report threads, given their arguments as one tuple (qn::bind_args).
    m.def("_report", [](nb::tuple args) { report(args[0], args[1]); });
    // Reads the target from index 0 of its tuple, where _report above reads the run at index 0 and
    // the event at index 1.
    m.def("_guarded", [](nb::tuple args) { guarded_call(args[0]); });
    // Comes after both definitions because it looks them up on the module. These handles own
    // nothing either, so they are kept like the classes.
    set_thread_bodies({.report = qn::keep(m, m.attr("_report")), .guarded = qn::keep(m, m.attr("_guarded"))});
}
