// quillon.tarvine.ide.events: the events the runtime sends to the IDE. The
// bases (Event, PlainEvent, FileEvent, FrameEvent, ThreadEvent) are built
// in base_py.cpp, the concrete events in common_py.cpp; both are records of
// the builder whose state is one of the kernels below.
#pragma once

#include "tarvine/ide/base.hpp"

#include <nanobind/nanobind.h>

namespace quillon::tarvine::ide::events {

namespace nb = nanobind;
namespace rec = qn::record;

// Every event: the file and the thread an event is about live at the root,
// so that an event about both (ThreadError) has one kernel.
struct EventKernel : base::PayloadKernel {
    nb::object path, thread;
    QN_KERNEL_MEMBERS(base::PayloadKernel, path, thread)
};
// FrameEvent: the live frame record.
struct FrameKernel : EventKernel {
    nb::object frame;
    // FrameDropped: the lines as the frame stood when the event was made
    // (plain integers, outside the record's fields).
    nb::object line_start, line_end;
    QN_KERNEL_MEMBERS(EventKernel, frame)
};
// FileError, UserError, ThreadError: the error record (and the frame).
struct ErrorKernel : FrameKernel {
    nb::object exception;
    QN_KERNEL_MEMBERS(FrameKernel, exception)
};
struct HandshakeKernel : EventKernel {
    nb::object version;
    QN_KERNEL_MEMBERS(EventKernel, version)
};
struct PathsKernel : EventKernel {
    nb::object paths;
    QN_KERNEL_MEMBERS(EventKernel, paths)
};
struct LinesKernel : EventKernel {
    nb::object line_start, line_end;
    QN_KERNEL_MEMBERS(EventKernel, line_start, line_end)
};
struct LineProfileKernel : EventKernel {
    nb::object frame_uuid, memory_values, time_values, pointer, partial;
    QN_KERNEL_MEMBERS(EventKernel, frame_uuid, memory_values, time_values, pointer, partial)
};
struct RangesKernel : EventKernel {
    nb::object ranges;
    QN_KERNEL_MEMBERS(EventKernel, ranges)
};
struct ActionsKernel : EventKernel {
    nb::object actions;
    QN_KERNEL_MEMBERS(EventKernel, actions)
};
struct StackKernel : EventKernel {
    nb::object frames;
    QN_KERNEL_MEMBERS(EventKernel, frames)
};
struct DialogKernel : EventKernel {
    nb::object title, message, kind;
    QN_KERNEL_MEMBERS(EventKernel, title, message, kind)
};

// The members of the bases, for rows below them.
nb::object file_event_body(nb::handle self);       // {"path": path}
nb::object file_event_log_fields(nb::handle self); // the body, "path" sanitised
nb::object plain_event_log_fields(nb::handle self); // the body
nb::object frame_event_body(nb::handle self);
nb::object frame_event_log_fields(nb::handle self);
nb::object thread_event_body(nb::handle self);       // {"thread_id": pydevd id}
nb::object thread_event_log_fields(nb::handle self); // {"thread_id": ident}

// The classes, by name: the bases once events.base is built, the concrete
// ones once events.common is. `event_class` imports the module first.
enum class Kind {
    Event, PlainEvent, FileEvent, FrameEvent, ThreadEvent,
    Handshake, ClearThreadError, ThreadError, LineProfile, LinesTraced, LineProfileClear, WatchingPaths,
    UserError, StackUpdate, UpdateDebugger, ClearErrors, ModuleUpdate, FrameDropped, WatchingConcluded,
    ShowDialog, ShowNotification, FileError,
    Count
};
nb::handle event_class(Kind kind);
void install_class(Kind kind, nb::handle module, nb::handle cls);

// A new event of `kind`: `events::make(Kind::ClearErrors, path)`.
template <class... Args>
nb::object make(Kind kind, Args &&...args) {
    return event_class(kind)(std::forward<Args>(args)...);
}

// StackUpdate.last_sent is forgotten when a new connection stands, so the
// first stack after connecting is always sent.
void forget_last_stack();

} // namespace quillon::tarvine::ide::events
