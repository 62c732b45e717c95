// Python face of quillon.tarvine.ide.events.common: the concrete events.
#include "tarvine/ide/events/event_kinds.hpp"

#include "module_names.hpp"
#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;
namespace rec = qn::record;
using namespace quillon::tarvine::ide;
using namespace quillon::tarvine::ide::events;
using namespace quillon::tarvine::ide::events::common;

// Builds the concrete events in a fixed order: the base classes are fetched first, then the
// enumeration is made because a row uses it as a default, then the table is built, and last the
// classes are installed by kind.
QUILLON_MODULE_INIT(tarvine, ide_events_common) {
    // FileError is built and installed below but not listed here; it serves as the parent of
    // UserError and, through it, of ThreadError.
    qn::set_all(m, {"Handshake", "ClearThreadError", "ThreadError", "LineProfile", "LinesTraced", "LineProfileClear",
                    "WatchingPaths", "UserError", "StackUpdate", "UpdateDebugger", "ClearErrors", "ModuleUpdate",
                    "FrameDropped", "WatchingConcluded", "ShowDialog", "ShowNotification"});
    qn::mark_runtime(m);
    nb::object logger = quillon::tarvine::log_manager::create(quillon::modules::tarvine_ide_events_common);
    // PyModule_AddObjectRef takes a reference of its own, so the local object keeps and releases
    // its own as usual. A negative result means a Python error is set, which python_error carries
    // on.
    if (PyModule_AddObjectRef(m.ptr(), "logger", logger.ptr()) < 0) throw nb::python_error();
    // Raises if the base classes have not been installed. The handles own nothing; the base
    // registry keeps the classes alive.
    nb::handle event = event_class(Kind::Event), plain = event_class(Kind::PlainEvent),
               file = event_class(Kind::FileEvent), thread = event_class(Kind::ThreadEvent);
    // Makes the fetched bases readable as attributes of this module too. FrameEvent is not among
    // them, as no row here derives from it: FrameDropped is a FileEvent that holds a frame.
    for (auto [name, cls] : {std::pair{"Event", event}, {"PlainEvent", plain}, {"FileEvent", file}, {"ThreadEvent", thread}})
        if (PyModule_AddObjectRef(m.ptr(), name, cls.ptr()) < 0) throw nb::python_error();
    // The type id is a class attribute, so a subclass row that changes nothing else still gets its
    // own "ID" on the wire. UserError differs from FileError in just this.
    auto id = [](const char *text) { return rec::attribute("type_id", nb::str(text)); };
    // Shared by LineProfile and StackUpdate; LineProfileClear sets the same attribute to true in
    // its own row.
    auto quiet = rec::attribute("announce", nb::bool_(false));
    auto body = [](base::Operation *fn) { return rec::method("message_body", fn); };
    // A row without this member inherits its log fields. LinesTraced, ClearErrors, ModuleUpdate
    // and FrameDropped thus log their whole body with the path sanitised, by way of
    // file_event_log_fields, so a key added to one of those bodies also reaches the log.
    auto logs = [](base::Operation *fn) { return rec::method("log_fields", fn); };

    // ShowNotification.NotificationType: an enumeration of texts.
    nb::list members;
    // Member name first, value second: NotificationType.GENERIC has the value "Generic", and the
    // value is what notification_body sends.
    members.append(nb::make_tuple("GENERIC", "Generic"));
    // Uses the functional form of Enum with a text type mixed in. Module and qualified name are
    // passed because Enum would otherwise guess the module from the calling Python frame, and
    // pickling needs both to find the class again.
    nb::object notification_type = qn::import("enum").attr("Enum")(
        "NotificationType", members, nb::arg("module") = nb::getattr(m, "__name__"),
        nb::arg("qualname") = "ShowNotification.NotificationType", nb::arg("type") = rec::str_type());

    // Fields marked given come from the caller, those marked set_later are filled by the
    // post-init. ThreadError has two parents and names no kernel: ErrorKernel, declared by
    // FileError, already holds path, thread, frame and exception. StackUpdate.last_sent is a class
    // attribute, so its one value serves all stack updates. The default kind of ShowNotification
    // is looked up by value, so a notification made with title "T" and message "M" has the body
    // {"title": "T", "message": "M", "type": "Generic"}.
    rec::Built made = rec::build(
        m, {
               {.name = "Handshake", .bases = {rec::Base(event)},
                .fields = {rec::given<&HandshakeKernel::version>("version")},
                .members = {id("Handshake"), body(&handshake_body)},
                .kernel = rec::kernel_def<HandshakeKernel>("HandshakeKernel")},
               {.name = "FileError", .bases = {rec::Base(file)},
                .fields = {rec::given<&ErrorKernel::exception>("exception"), rec::set_later<&ErrorKernel::path>("path")},
                .members = {id("FileError"), body(&file_error_body), logs(&file_error_log_fields)},
                .post_init = &file_error_post_init,
                .kernel = rec::kernel_def<ErrorKernel>("ErrorKernel")},
               {.name = "UserError", .bases = {"FileError"}, .members = {id("UserError")}},
               {.name = "ClearThreadError", .bases = {rec::Base(thread)}, .members = {id("ClearThreadError")}},
               {.name = "ThreadError", .bases = {rec::Base(thread), "UserError"},
                .fields = {rec::given<&ErrorKernel::exception>("exception"), rec::given<&ErrorKernel::frame>("frame"),
                           rec::set_later<&ErrorKernel::thread>("thread")},
                .members = {id("ThreadError"), body(&thread_error_body), logs(&thread_error_log_fields)},
                .post_init = &thread_error_post_init},
               {.name = "LineProfile", .bases = {rec::Base(event)},
                .fields = {rec::given<&LineProfileKernel::path>("path"),
                           rec::given<&LineProfileKernel::frame_uuid>("frame_uuid"),
                           rec::given<&LineProfileKernel::thread>("thread"),
                           rec::given<&LineProfileKernel::memory_values>("memory_values"),
                           rec::given<&LineProfileKernel::time_values>("time_values"),
                           rec::given<&LineProfileKernel::pointer>("pointer"),
                           rec::given<&LineProfileKernel::partial>("partial")},
                .members = {id("LineProfile"), quiet, body(&line_profile_body), logs(&line_profile_log_fields)},
                .kernel = rec::kernel_def<LineProfileKernel>("LineProfileKernel")},
               {.name = "LinesTraced", .bases = {rec::Base(file)},
                .fields = {rec::given<&LinesKernel::line_start>("line_start"),
                           rec::given<&LinesKernel::line_end>("line_end")},
                .members = {id("LinesTraced"), body(&lines_traced_body)},
                .kernel = rec::kernel_def<LinesKernel>("LinesKernel")},
               {.name = "LineProfileClear", .bases = {rec::Base(file)},
                .fields = {rec::given<&RangesKernel::ranges>("ranges")},
                .members = {id("LineProfileClear"), rec::attribute("announce", nb::bool_(true)),
                            body(&line_profile_clear_body), logs(&line_profile_clear_log_fields)},
                .kernel = rec::kernel_def<RangesKernel>("RangesKernel")},
               {.name = "WatchingPaths", .bases = {rec::Base(event)},
                .fields = {rec::given<&PathsKernel::paths>("paths")},
                .members = {id("WatchingPaths"), body(&watching_paths_body), logs(&watching_paths_log_fields)},
                .kernel = rec::kernel_def<PathsKernel>("PathsKernel")},
               {.name = "StackUpdate", .bases = {rec::Base(event)},
                .fields = {rec::given<&StackKernel::frames>("frames")},
                .members = {id("StackUpdate"), quiet, rec::attribute("last_sent", nb::dict()),
                            body(&stack_update_body), rec::method("to_wire", &stack_update_to_wire),
                            logs(&stack_update_log_fields)},
                .post_init = [](nb::handle) {},
                .kernel = rec::kernel_def<StackKernel>("StackKernel")},
               {.name = "UpdateDebugger", .bases = {rec::Base(plain)}, .members = {id("UpdateDebugger")}},
               {.name = "ClearErrors", .bases = {rec::Base(file)}, .members = {id("ClearErrors")}},
               {.name = "ModuleUpdate", .bases = {rec::Base(file)},
                .fields = {rec::given<&ActionsKernel::actions>("actions")},
                .members = {id("ModuleUpdate"), body(&module_update_body)},
                .kernel = rec::kernel_def<ActionsKernel>("ActionsKernel")},
               {.name = "FrameDropped", .bases = {rec::Base(file)},
                .fields = {rec::set_later<&FrameKernel::path>("path"), rec::given<&FrameKernel::frame>("frame")},
                .members = {id("FrameDropped"), body(&frame_dropped_body)},
                .post_init = &frame_dropped_post_init,
                .post_init_alone = true,
                .kernel = rec::kernel_def<FrameKernel>("FrameKernel")},
               {.name = "WatchingConcluded", .bases = {rec::Base(event)},
                .members = {id("WatchingConcluded"), body(&base::empty_map), logs(&base::empty_map)}},
               {.name = "ShowDialog", .bases = {rec::Base(event)},
                .fields = {rec::given<&DialogKernel::title>("title"), rec::given<&DialogKernel::message>("message")},
                .members = {id("ShowDialog"), body(&dialog_body)},
                .kernel = rec::kernel_def<DialogKernel>("DialogKernel")},
               {.name = "ShowNotification", .bases = {rec::Base(event)},
                .fields = {rec::given<&DialogKernel::title>("title"), rec::given<&DialogKernel::message>("message"),
                           {.name = "kind", .default_value = notification_type("Generic"),
                            .slot = rec::slot<&DialogKernel::kind>()}},
                .members = {id("ShowNotification"), body(&notification_body),
                            rec::attribute("NotificationType", notification_type)},
                .kernel = rec::kernel_def<DialogKernel>("DialogKernel")},
           });
    // Ties each kind to the name of its row. The order is free, since install_class files by enum
    // value, but each name must match a row of the table. A new event needs an enum entry, a row
    // above and a pair here; without the pair, event_class raises for that kind.
    const std::pair<Kind, const char *> rows[] = {
        {Kind::Handshake, "Handshake"}, {Kind::ClearThreadError, "ClearThreadError"},
        {Kind::ThreadError, "ThreadError"}, {Kind::LineProfile, "LineProfile"}, {Kind::LinesTraced, "LinesTraced"},
        {Kind::LineProfileClear, "LineProfileClear"}, {Kind::WatchingPaths, "WatchingPaths"},
        {Kind::UserError, "UserError"}, {Kind::StackUpdate, "StackUpdate"}, {Kind::UpdateDebugger, "UpdateDebugger"},
        {Kind::ClearErrors, "ClearErrors"}, {Kind::ModuleUpdate, "ModuleUpdate"},
        {Kind::FrameDropped, "FrameDropped"}, {Kind::WatchingConcluded, "WatchingConcluded"},
        {Kind::ShowDialog, "ShowDialog"}, {Kind::ShowNotification, "ShowNotification"},
        {Kind::FileError, "FileError"}};
    // From here on event_class can serve the concrete kinds. The stack functions depend on it, as
    // they reach last_sent through the StackUpdate class.
    for (auto [kind, name] : rows) install_class(kind, m, made[name]);
}
