// quillon.tarvine.cli: where every run of the runtime begins. `start` prepares
// the process and hands the argument vector to the dispatcher `Cli`, which
// picks one command from the ordered command table, lets it answer "-h",
// validates its words and performs it. The module also holds the run targets,
// the launcher and the application object that creates the Core, and the
// patches applied to the IDE debugger before any command runs.
#pragma once

#include <nanobind/nanobind.h>

#include "qn/context.hpp"

#include <exception>
#include <string>
#include <utility>

namespace quillon::cli {

namespace nb = nanobind;

// ---- commands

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

// ---- run targets

struct RunTarget {
    nb::object program_args;
    nb::object argv = nb::none();

    explicit RunTarget(nb::object program_args) : program_args(std::move(program_args)) {}
    virtual ~RunTarget() = default;
};

struct FileTarget : RunTarget {
    nb::object path;
    nb::object target_module;
    FileTarget(nb::object program_args, nb::object path, nb::object target_module);
};

struct ScriptTarget : FileTarget {
    ScriptTarget(nb::object program_args, nb::object path, nb::object target_module);
};

struct ModuleTarget : RunTarget {
    nb::object path;
    nb::object target_module;
    ModuleTarget(nb::object program_args, nb::object path, nb::object target_module);
};

struct SpawnTarget : RunTarget {
    nb::object path;
    nb::object parent_handle;
    nb::object pipe_handle;
    SpawnTarget(nb::object program_args, nb::object path, nb::object parent_handle,
                nb::object pipe_handle);
};

// ---- launch

struct ProcessSpawner {
    nb::object command;
    explicit ProcessSpawner(nb::object command) : command(std::move(command)) {}
    virtual ~ProcessSpawner() = default;
};

struct Launcher : ProcessSpawner {
    nb::object target; // unset (null) until handle() has run
    using ProcessSpawner::ProcessSpawner;
};

struct App {
    nb::object target;
    nb::object core; // unset (null) until the Core is created
    explicit App(nb::object target);
};

// ---- binding entry points of the module's parts (called by its init)

void bind_targets(nb::module_ &m);
void bind_launch(nb::module_ &m);
void bind_debugger_patches(nb::module_ &m);

namespace detail {

// format(value, "")
std::string text_of(nb::handle value);
bool truthy(nb::handle value);
bool contains(nb::handle container, const char *item);

// print(text) on the program's standard output, as the commands print.
void say(nb::handle text);
void say(const std::string &text);
// The user-message line (red, standard error).
void print_message(nb::handle text);
void print_message(const std::string &text);
// Ends the process. Only returns when the exit hook has been replaced.
void exit_process(int code);

// The module's logger, or None while the log manager is not there.
nb::object logger();

// The text of a message of the catalogue that is built at run time.
nb::object catalogue_text(const char *name);

// `with cm: body()`; C++-side failures of the body reach the guard as the
// runtime errors they are.
template <typename F>
void run_in_context(nb::handle cm, F &&body) {
    qn::with_context(cm, [&] {
        try {
            body();
        } catch (nb::python_error &) {
            throw;
        } catch (std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            throw nb::python_error();
        }
    });
}

// The critical error guard of the errors module.
nb::object critical_error_guard();

// The module spec of `name`, found the way the import system finds it but
// without running the initialisation of its parent packages. None when there
// is no such module.
nb::object find_module_spec(nb::handle name);

} // namespace detail

} // namespace quillon::cli
