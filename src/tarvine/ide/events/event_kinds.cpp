/*
 * Computes what the concrete events send, what they log, and what they fix at construction. Each
 * function gets the Python instance, reads the event's kernel and, for bodies and log fields,
 * returns a new dict, often by extending the one of a simpler event. Log fields sanitise paths and
 * leave out or count bulky content. Stack updates also share state: the last wire form is kept on
 * the class, an equal one is answered with None, and forget_last_stack resets it.
 */
#include "tarvine/ide/events/event_kinds.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/reload_engine/member_objects.hpp"
#include "tarvine/reload_engine/reload_objects.hpp"
#include "tarvine/runtime_config.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/utils/frame.hpp"
#include "tarvine/utils/thread.hpp"

#include "qn/compat/frame_access.hpp"
#include "qn/exceptions.hpp"
#include "qn/library_calls.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/values.hpp"

namespace quillon::tarvine::ide::events::common {

namespace {

template <class K>
K &k(nb::handle self) { return rec::kernel_of<K>(self, "event"); }

// The id is the address of the Python frame object, as in frame_event_body, so ids from both
// places agree for the same frame.
nb::object frame_id_of(nb::handle py_frame) { return nb::steal(PyLong_FromVoidPtr(py_frame.ptr())); }

// StackUpdate.last_sent: the class-wide last stack handed out.
nb::object last_sent() { return nb::getattr(event_class(Kind::StackUpdate), "last_sent"); }
// Written to the class, not to an instance, because each update is a new event that has to be
// compared with the one before it.
void set_last_sent(nb::handle wire) { nb::setattr(event_class(Kind::StackUpdate), "last_sent", wire); }

} // namespace

nb::object handshake_body(nb::handle self) {
    nb::dict body;
    body["version"] = k<HandshakeKernel>(self).version;
    return body;
}

nb::object watching_paths_body(nb::handle self) {
    nb::dict body;
    // Copies the paths into a new list, so a set or another iterable also goes out as a list.
    body["paths"] = nb::list(k<PathsKernel>(self).paths);
    return body;
}

nb::object watching_paths_log_fields(nb::handle self) {
    nb::dict fields;
    // Logs only how many paths there are, so none of them needs sanitising.
    fields["paths_n"] = nb::len(k<PathsKernel>(self).paths);
    return fields;
}

void frame_dropped_post_init(nb::handle self) {
    FrameKernel &e = k<FrameKernel>(self);
    e.path = nb::getattr(e.frame, "path");
    // The lines are taken now: the event is sent once the drop has landed,
    // when the frame no longer stands where it was dropped.
    nb::object current = nb::getattr(e.frame, "start_line");
    // A stand-in frame's symbol may hold only its node record.
    nb::object info = nb::getattr(e.frame, "symbol").attr("node_info");
    nb::object last = code_model::symbol_model::info_end_line(info);
    e.line_start = nb::getattr(e.frame, "first_lineno");
    // The current line is capped at the end of the symbol: with an end line of 40, a current line
    // of 42 gives 40 and one of 35 stays 35.
    e.line_end = current > last ? last : current;
    if (qn::truthy(e.frame.attr("is_errored")())) e.line_end = nb::getattr(e.frame, "frame_error").attr("line");
}

nb::object frame_dropped_body(nb::handle self) {
    FrameKernel &e = k<FrameKernel>(self);
    nb::object body = file_event_body(self);
    body["line_start"] = e.line_start;
    body["line_end"] = e.line_end;
    return body;
}

nb::object lines_traced_body(nb::handle self) {
    LinesKernel &e = k<LinesKernel>(self);
    nb::object body = file_event_body(self);
    body["line_start"] = e.line_start;
    body["line_end"] = e.line_end;
    return body;
}

nb::object line_profile_body(nb::handle self) {
    LineProfileKernel &e = k<LineProfileKernel>(self);
    nb::dict body;
    body["path"] = e.path;
    body["thread_id"] = utils::thread::pydevd_id_of(e.thread);
    body["frame_uuid"] = e.frame_uuid;
    // In test mode the key is absent altogether, not sent as null.
    if (!runtime_config::test_mode()) body["memory_values"] = e.memory_values;
    body["time_values"] = e.time_values;
    body["pointer"] = e.pointer;
    body["partial"] = e.partial;
    return body;
}

nb::object line_profile_log_fields(nb::handle self) {
    LineProfileKernel &e = k<LineProfileKernel>(self);
    nb::dict fields;
    fields["path"] = sanitizing::path_of(e.path);
    fields["pointer"] = e.pointer;
    return fields;
}

nb::object line_profile_clear_body(nb::handle self) {
    nb::dict body;
    body["ranges"] = k<RangesKernel>(self).ranges;
    nb::object file = file_event_body(self);
    PyDict_Update(body.ptr(), file.ptr());
    return body;
}

nb::object line_profile_clear_log_fields(nb::handle self) {
    nb::dict fields;
    fields["ranges"] = k<RangesKernel>(self).ranges;
    // The path lives in EventKernel, so the kernel that holds the ranges gives it too.
    fields["path"] = sanitizing::path_of(k<RangesKernel>(self).path);
    return fields;
}

nb::object module_update_body(nb::handle self) {
    ActionsKernel &e = k<ActionsKernel>(self);
    // Only a module function that moved has nothing to show; a method's
    // or a nested function's Move is a class of its own and is reported.
    nb::object function_move = reload_engine::member_objects::classes().Function.attr(qn::name<"Move">());
    nb::list entries;
    for (nb::handle action : e.actions) {
        // The result has three outcomes: 1 skips the action, 0 reports it, and -1 means the check
        // itself raised.
        int skip = PyObject_IsInstance(action.ptr(), function_move.ptr());
        if (skip < 0) throw nb::python_error();
        if (skip) continue;
        nb::dict entry;
        entry["name"] = nb::getattr(action, qn::name<"name">());
        // An action with an ActionKernel is read directly from its C++ fields. For others the
        // kernel pointer is null and the same four entries come from Python attributes, so a
        // change to an entry has to be made in both branches.
        if (auto *a = rec::kernel<reload_engine::reload_objects::ActionKernel>(action)) {
            std::string type = reload_engine::reload_objects::full_type_name(a->obj);
            entry["obj"] = nb::str(type.data(), type.size());
            entry["line_start"] = a->start_line;
            entry["line_end"] = a->end_line;
            entry["blink"] = nb::bool_(a->enabled);
        } else { // an action of another family (a frame update)
            entry["obj"] = nb::getattr(action, qn::name<"obj">()).attr("full_type_name")();
            entry["line_start"] = nb::getattr(action, qn::name<"start_line">());
            entry["line_end"] = nb::getattr(action, qn::name<"end_line">());
            entry["blink"] = nb::getattr(action, qn::name<"enabled">());
        }
        entries.append(entry);
    }
    nb::dict body;
    body["actions"] = entries;
    body["path"] = e.path;
    return body;
}

namespace {

// A frame being restarted or dropped (or stale) has its mode set: the
// debugger does not show it, so neither does the stack the IDE is sent.
bool mode_set(nb::handle py_frame) {
    nb::object locals = qn::compat::frame_locals(py_frame);
    // Frame locals need not be a dict, so the general mapping calls are used; anything that is no
    // mapping counts as having no mode.
    if (!PyMapping_Check(locals.ptr())) return false;
    PyObject *mode = PyMapping_GetItemString(locals.ptr(), "__vd_mode__"); // new reference
    if (!mode) {
        // A missing key is the ordinary case, and its KeyError must be cleared or it would surface
        // in some later, unrelated Python call.
        PyErr_Clear();
        return false;
    }
    int set = PyObject_IsTrue(mode);
    Py_DECREF(mode);
    // A mode whose truth test fails counts as not set, and the error is dropped so that the stack
    // is still built.
    if (set < 0) PyErr_Clear();
    return set == 1;
}

} // namespace

nb::object stack_update_body(nb::handle self) {
    nb::handle frames = k<StackKernel>(self).frames;
    nb::dict data;
    nb::object all = frames.attr("get_all_frames")();
    for (auto [thread, record] : nb::borrow<nb::dict>(all)) {
        nb::list entries;
        for (nb::handle py_frame : utils::frame::iter_frames(nb::getattr(record, "py_obj"))) {
            nb::object known = frames.attr("find_frame")(py_frame);
            // Only frames with a known record can be left out, when stale, finished or in a set
            // mode. Frames without a record stay in the stack, named after their code object and
            // marked as not reloadable.
            if (!known.is_none() && (qn::truthy(known.attr("is_stale")()) ||
                                     qn::truthy(frames.attr("is_finished")(py_frame)) || mode_set(py_frame)))
                continue;
            PyFrameObject *f = utils::frame::need_frame(py_frame);
            nb::dict entry;
            entry["frame_id"] = frame_id_of(py_frame);
            entry["path"] = qn::lib::abspath(utils::frame::code_file(f));
            entry["fullname"] = known.is_none() ? nb::object(utils::frame::code_name(f)) : nb::getattr(known, "full_name");
            entry["reloadable"] = nb::bool_(!known.is_none());
            entries.append(entry);
        }
        // Stored even when all frames of the thread were skipped, so such a thread appears with an
        // empty list.
        data[utils::thread::pydevd_id_of(thread)] = entries;
    }
    nb::dict body;
    body["content"] = data;
    return body;
}

nb::object stack_update_to_wire(nb::handle self) {
    nb::object wire = base::message_to_wire(self);
    // Compares by value, so two equal stacks in a row give the wire form once and then None. The
    // form is remembered as soon as it is handed out, so this should be called only for an update
    // that is about to be sent.
    if (wire.equal(last_sent())) return nb::none();
    set_last_sent(wire);
    return wire;
}

nb::object stack_update_log_fields(nb::handle self) {
    nb::object body = base::message_body(self);
    size_t count = 0;
    // Adds up the frames of all threads: two threads with 3 and 2 entries log 5.
    for (auto [thread, entries] : nb::borrow<nb::dict>(body["content"])) count += nb::len(entries);
    nb::dict fields;
    fields["entries"] = count;
    return fields;
}

void file_error_post_init(nb::handle self) {
    ErrorKernel &e = k<ErrorKernel>(self);
    // Copied once at construction; line and message are still read from the exception each time a
    // body is built.
    e.path = nb::getattr(e.exception, qn::name<"path">());
}

nb::object file_error_body(nb::handle self) {
    ErrorKernel &e = k<ErrorKernel>(self);
    nb::dict body;
    body["line"] = nb::getattr(e.exception, qn::name<"line">());
    body["msg"] = nb::getattr(e.exception, qn::name<"user_msg">());
    body["path"] = e.path;
    return body;
}

nb::object file_error_log_fields(nb::handle self) {
    nb::object fields = file_error_body(self);
    // file_error_body returns a new dict on each call, so replacing the path here changes neither
    // the event nor what is sent.
    fields["path"] = sanitizing::path_of(fields["path"]);
    return fields;
}

void thread_error_post_init(nb::handle self) {
    ErrorKernel &e = k<ErrorKernel>(self);
    e.thread = nb::getattr(e.frame, qn::name<"thread">());
}

nb::object thread_error_body(nb::handle self) {
    ErrorKernel &e = k<ErrorKernel>(self);
    nb::dict body;
    body["frame_id"] = nb::getattr(e.frame, "py_frame_id");
    nb::object error = file_error_body(self);
    // Merged between the two ids, which gives the key order frame_id, line, msg, path, thread_id.
    PyDict_Update(body.ptr(), error.ptr());
    body["thread_id"] = utils::thread::pydevd_id_of(e.thread);
    return body;
}

nb::object thread_error_log_fields(nb::handle self) {
    ErrorKernel &e = k<ErrorKernel>(self);
    nb::dict fields;
    fields["frame_id"] = nb::getattr(e.frame, "py_frame_id");
    nb::object error = file_error_log_fields(self);
    PyDict_Update(fields.ptr(), error.ptr());
    // The log has the thread's own ident, whereas the body sends the pydevd id.
    fields["thread_id"] = nb::getattr(e.thread, qn::name<"ident">());
    return fields;
}

nb::object dialog_body(nb::handle self) {
    DialogKernel &e = k<DialogKernel>(self);
    nb::dict body;
    body["title"] = e.title;
    body["message"] = e.message;
    return body;
}

nb::object notification_body(nb::handle self) {
    nb::object body = dialog_body(self);
    // Takes the value out of the enumeration member, so plain text such as "Generic" is sent.
    body["type"] = nb::getattr(k<DialogKernel>(self).kind, "value");
    return body;
}

} // namespace quillon::tarvine::ide::events::common

namespace quillon::tarvine::ide::events {
// A wire form has at least its "ID" key and so never equals an empty dict, which makes the next
// stack update go out. The StackUpdate class must already be installed, or event_class raises.
void forget_last_stack() { common::set_last_sent(nb::dict()); }
} // namespace quillon::tarvine::ide::events
