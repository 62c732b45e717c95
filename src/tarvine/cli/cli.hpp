// quillon.tarvine.cli: where every run of the runtime begins. `start` prepares
// the process and hands the argument vector to the dispatcher `Cli`, which
// picks one command from the ordered command table, lets it answer "-h",
// validates its words and performs it.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::cli {

namespace nb = nanobind;

// Base of every command. The command table lives in class-level attributes
// (NAME, short_flag, expected_args, ...), always read from the Python class
// of the instance so that each command's values win.
struct CliCommand {
    nb::object parent_cli;
    nb::object argv;
    nb::list flags;
    nb::list args;

    CliCommand(nb::object parent_cli, nb::object argv);
    virtual ~CliCommand() = default;
};

struct HelpCommand : CliCommand {
    using CliCommand::CliCommand;
};
struct RunCommand : CliCommand {
    using CliCommand::CliCommand;
};
struct PydevProxyCommand : CliCommand {
    using CliCommand::CliCommand;
};
struct SpawnProcessCommand : CliCommand {
    using CliCommand::CliCommand;
};

struct Cli {};

void start(nb::handle argv);

} // namespace quillon::cli
