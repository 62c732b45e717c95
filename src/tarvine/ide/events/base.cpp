/*
 * Holds the Python event classes by kind and supplies the message bodies and log fields that the
 * base events share. A class comes in through install_class while its module is being initialised,
 * and event_class hands it out afterwards. There is one registry for each of the two event
 * modules, and the kind alone decides which one is used. Log fields of file and frame events start
 * from the message body and sanitise it, while thread events build a separate dict.
 */
#include "tarvine/ide/events/base.hpp"

#include "module_names.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/utils/thread.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"

#include <memory>

#include <array>

namespace quillon::tarvine::ide::events {

namespace {

struct Registry {
    std::array<nb::object, static_cast<size_t>(Kind::Count)> classes;
};
qn::ModuleState<Registry> g_base(modules::tarvine_ide_events_base);
qn::ModuleState<Registry> g_common(modules::tarvine_ide_events_common);

// Relies on the enum order: the bases come first and ThreadEvent is the last of them. ThreadEvent
// (4) goes to g_base, Handshake (5) to g_common.
bool is_base(Kind kind) { return static_cast<int>(kind) <= static_cast<int>(Kind::ThreadEvent); }

EventKernel &kernel(nb::handle self) { return rec::kernel_of<EventKernel>(self, "event"); }

nb::object thread_ident(nb::handle thread) { return nb::getattr(thread, qn::name<"ident">()); }

} // namespace

nb::handle event_class(Kind kind) {
    Registry &r = is_base(kind) ? g_base.get() : g_common.get();
    nb::handle cls = r.classes[static_cast<size_t>(kind)];
    if (!cls.is_valid()) qn::raise<qn::RuntimeError>("event class not built");
    return cls;
}

void install_class(Kind kind, nb::handle module, nb::handle cls) {
    qn::ModuleState<Registry> &state = is_base(kind) ? g_base : g_common;
    // Only the first class of a module creates the registry; installing again would start over
    // with empty slots.
    if (!nb::hasattr(module, "__qn_state__")) state.install(module, std::make_unique<Registry>());
    state.get().classes[static_cast<size_t>(kind)] = nb::borrow(cls);
}

nb::object file_event_body(nb::handle self) {
    nb::dict body;
    body["path"] = kernel(self).path;
    return body;
}

nb::object file_event_log_fields(nb::handle self) {
    nb::dict body = nb::borrow<nb::dict>(base::message_body(self));
    // Looking up a missing key would raise KeyError, so a body without a path passes unchanged.
    if (body.contains("path"))
        body["path"] = sanitizing::path_of(body["path"]);
    return body;
}

nb::object plain_event_log_fields(nb::handle self) { return base::message_body(self); }

nb::object frame_event_body(nb::handle self) {
    nb::handle frame = rec::kernel_of<FrameKernel>(self, "frame event").frame;
    nb::dict body;
    body["frame_id"] = nb::steal(PyLong_FromVoidPtr(nb::getattr(frame, qn::name<"py_obj">()).ptr()));
    body["fullname"] = nb::getattr(frame, qn::name<"full_name">());
    nb::object file = file_event_body(self);
    // Merged last, so the path follows the frame's own keys.
    PyDict_Update(body.ptr(), file.ptr());
    return body;
}

nb::object frame_event_log_fields(nb::handle self) {
    nb::dict body = nb::borrow<nb::dict>(base::message_body(self));
    if (body.contains("fullname")) body["fullname"] = sanitizing::full_name_of(body["fullname"]);
    if (body.contains("path")) body["path"] = sanitizing::path_of(body["path"]);
    return body;
}

nb::object thread_event_body(nb::handle self) {
    nb::dict body;
    body["thread_id"] = utils::thread::pydevd_id_of(kernel(self).thread);
    return body;
}

nb::object thread_event_log_fields(nb::handle self) {
    nb::dict fields;
    fields["thread_id"] = thread_ident(kernel(self).thread);
    return fields;
}

} // namespace quillon::tarvine::ide::events
