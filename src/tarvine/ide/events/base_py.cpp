// Python face of quillon.tarvine.ide.events.base: the event bases. Each
// names abc.ABC among its direct bases, so the client's event table leaves
// them out.
#include "tarvine/ide/events/event_bases.hpp"

#include "module_names.hpp"

#include "qn/library_calls.hpp"
#include "qn/module.hpp"

namespace nb = nanobind;
namespace rec = qn::record;
using namespace quillon::tarvine::ide;
using namespace quillon::tarvine::ide::events;

// Builds the five bases from one table. A base given as a string names a row of the same table,
// while rec::Base wraps a class that already exists. Rows without a kernel of their own work on
// the EventKernel of Event, which is why path and thread can be fields of FileEvent and
// ThreadEvent without further state.
QUILLON_MODULE_INIT(tarvine, ide_events_base) {
    qn::set_all(m, {"Event"});
    qn::mark_runtime(m);
    nb::object abc = qn::lib::abc_base();
    const base::Classes &bases = base::classes();
    const rec::KernelDef event_kernel = rec::kernel_def<EventKernel>("EventKernel");
    // Event gets a post-init that does nothing; the plus sign turns the captureless lambda into a
    // plain function pointer.
    auto noop = [](nb::handle) {};
    rec::Built made = rec::build(
        m, {
               {.name = "Event",
                .bases = {rec::Base(bases.Message), rec::Base(abc)},
                .members = {rec::method("to_wire", &base::message_to_wire)},
                .post_init = +noop,
                .kernel = event_kernel},
               {.name = "PlainEvent",
                .bases = {"Event", rec::Base(abc)},
                .members = {rec::method("message_body", &base::empty_map),
                            rec::method("log_fields", &plain_event_log_fields)}},
               {.name = "FileEvent",
                .bases = {"Event", rec::Base(abc)},
                .fields = {rec::given<&EventKernel::path>("path")},
                .members = {rec::method("message_body", &file_event_body),
                            rec::method("log_fields", &file_event_log_fields)}},
               {.name = "FrameEvent",
                .bases = {"FileEvent", rec::Base(abc)},
                .fields = {rec::set_later<&FrameKernel::path>("path"), rec::given<&FrameKernel::frame>("frame")},
                .members = {rec::method("message_body", &frame_event_body),
                            rec::method("log_fields", &frame_event_log_fields)},
                .post_init = [](nb::handle self) {
                    FrameKernel &k = rec::kernel_of<FrameKernel>(self, "frame event");
                    // The path is no constructor argument here: it is copied from the frame once,
                    // when the event is made. file_event_body then finds it in the kernel as for
                    // any file event.
                    k.path = nb::getattr(k.frame, "path");
                },
                .kernel = rec::kernel_def<FrameKernel>("FrameKernel")},
               {.name = "ThreadEvent",
                .bases = {"Event", rec::Base(abc)},
                .fields = {rec::given<&EventKernel::thread>("thread")},
                .members = {rec::method("message_body", &thread_event_body),
                            rec::method("log_fields", &thread_event_log_fields)}},
           });
    // These calls must have run before events.common is initialised, since that module fetches
    // four of these classes through event_class, which raises on an empty slot. The first call
    // also creates the registry that the others fill.
    install_class(Kind::Event, m, made["Event"]);
    install_class(Kind::PlainEvent, m, made["PlainEvent"]);
    install_class(Kind::FileEvent, m, made["FileEvent"]);
    install_class(Kind::FrameEvent, m, made["FrameEvent"]);
    install_class(Kind::ThreadEvent, m, made["ThreadEvent"]);
}
