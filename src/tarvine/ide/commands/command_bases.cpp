/*
 * Gives commands access to their state and turns received fields into checked values. The
 * post-init functions read raw entries of fields and store frame_id as an int and file as an
 * absolute path in the kernel, where find_frame and other code can use them. The log functions
 * work on a copy of fields, so replacing an entry for the log leaves the command's own dict alone.
 */
#include "tarvine/ide/commands/command_bases.hpp"

#include "module_names.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/utils/frame.hpp"

#include "qn/library_calls.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"

namespace quillon::tarvine::ide::commands {

namespace {
qn::ModuleState<Classes> g_classes(modules::tarvine_ide_commands_base);
}

const Classes &classes() { return g_classes.get(); }
void install_classes(nb::handle module, Classes c) { g_classes.install(module, std::make_unique<Classes>(std::move(c))); }

CommandKernel &command_kernel(nb::handle command) { return rec::kernel_of<CommandKernel>(command, "command"); }

nb::handle refused_class() { return classes().CommandRefused; }

void refuse(const std::string &reason) { qn::raise(refused_class(), reason.c_str()); }

nb::object command_log_fields(nb::handle self) {
    return nb::steal(PyDict_Copy(command_kernel(self).fields.ptr()));
}

nb::object file_command_log_fields(nb::handle self) {
    nb::dict fields = nb::borrow<nb::dict>(command_log_fields(self));
    if (fields.contains("file")) fields["file"] = sanitizing::path_of(fields["file"]);
    return fields;
}

void frame_command_post_init(nb::handle self) {
    CommandKernel &k = command_kernel(self);
    nb::object value = k.fields["frame_id"]; // KeyError when missing
    PyObject *number = PyNumber_Long(value.ptr()); // int(): "42" -> 42, 12.9 -> 12, True -> 1
    if (!number) throw nb::python_error();
    k.frame_id = nb::steal(number);
}

void file_command_post_init(nb::handle self) {
    CommandKernel &k = command_kernel(self);
    nb::object value = k.fields["file"];
    // A value that is not a str ends in a TypeError before a path is made of it; a missing "file"
    // has already raised KeyError.
    if (!PyUnicode_Check(value.ptr())) qn::raise<qn::TypeError>("\"file\" must be a text");
    // Separators and "." segments drop out; ".." and links stay.
    k.file = qn::lib::absolute_path(value);
}

nb::object find_frame(nb::handle self) {
    CommandKernel &k = command_kernel(self);
    // sys._current_frames() is a new dict each call: a snapshot.
    nb::dict snapshot = qn::lib::current_frames();
    // No thread is left out, so a frame of one of the runtime's own threads can match as well.
    for (auto [ident, top] : snapshot) {
        nb::object it = utils::frame::iter_frames(top);
        for (nb::handle frame : it) {
            // In CPython id() is the object's address, so the pointer as an int can be compared
            // with the number the IDE sent.
            nb::object id = nb::steal(PyLong_FromVoidPtr(frame.ptr()));
            if (id.equal(k.frame_id)) return nb::borrow(frame);
        }
    }
    return nb::none();
}

nb::object plain_return() { return classes().Return(); }

} // namespace quillon::tarvine::ide::commands
