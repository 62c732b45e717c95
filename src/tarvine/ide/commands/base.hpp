// quillon.tarvine.ide.commands.base: the commands the IDE sends. Command
// (abstract: perform), its reply Command.Return, and the abstract bases
// FrameCommand (one live frame, by its identity number) and FileCommand (one
// source file). Records of the builder; every command keeps its state in a
// CommandKernel or a kernel derived from it.
//
// A concrete command is a row whose bases end in one of these (never naming
// abc.ABC directly), with its own `type_id` attribute and a `perform`
// member; its module exports it and the `commands` package re-exports that
// module (commands/package_py.cpp), which is what puts it in the client's
// command table (IdeClient.command_types).
#pragma once

#include "tarvine/ide/base.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace quillon::tarvine::ide::commands {

namespace nb = nanobind;
namespace rec = qn::record;

struct CommandKernel : base::PayloadKernel {
    nb::object core, ide, fields; // the decoded object, "ID" included until the reply is built
    nb::object frame_id;          // FrameCommand
    nb::object file;              // FileCommand: pathlib.Path, made absolute
    QN_KERNEL_MEMBERS(base::PayloadKernel, core, ide, fields, frame_id, file)
};
CommandKernel &command_kernel(nb::handle command);

// Refuses a peer's command: raises CommandRefused (a ValueError), which the
// client logs as a warning with no reply and no internal-error message to
// the user, since the fault is the peer's.
[[noreturn]] void refuse(const std::string &reason);
nb::handle refused_class();

// The members of the bases, for rows below them.
nb::object command_log_fields(nb::handle self);      // a shallow copy of fields
nb::object file_command_log_fields(nb::handle self); // "file" sanitised, as received
void frame_command_post_init(nb::handle self);       // frame_id = int(fields["frame_id"])
void file_command_post_init(nb::handle self);        // file = Path(fields["file"]) made absolute
// The live interpreter frame whose id() is the command's frame_id, or None.
nb::object find_frame(nb::handle self);

// `cls.Return()`: the plain reply.
nb::object plain_return();

struct Classes {
    nb::object Command, Return, FrameCommand, FileCommand, CommandRefused;
};
const Classes &classes();
void install_classes(nb::handle module, Classes classes);

} // namespace quillon::tarvine::ide::commands
