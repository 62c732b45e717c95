// quillon.tarvine.cli: where every run of the runtime begins.
//
// The road of `quillon run app.py`, every step a C++ call:
//   start(argv)                      prepares the search path and the debugger
//   dispatch(cli, argv)              finds the command, answers -h, validates
//   run_perform(command)             -> Launcher::process() builds the target
//   Launcher::launch()               -> App(target): sys.argv, harness, Core
//   App::launch()                    -> core::setup(core), core::launch(core)
//   core::launch                     -> target.exec_code() (FileTarget::exec_code)
//
// The command table is C++ data (CommandSpec), published as the class
// attributes of the command classes, which the record builder makes
// (records with generated initialisers, as a user subclass expects). Targets,
// the launcher and the application are C++ objects that Python sees through
// cli_py.cpp.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon::tarvine::cli {

namespace nb = nanobind;

// ---- commands

// One row of the command table.
struct CommandSpec {
    const char *name = nullptr; // null: NotImplemented (the base)
    const char *short_flag = nullptr;
    const char *long_flag = nullptr;
    const char *description = nullptr; // null: NotImplemented (the base)
    std::optional<long> expected_args = 0;
    // nullopt: any flag.
    std::optional<std::vector<std::string>> allowed_flags = std::vector<std::string>{};
    bool hidden = false;
    std::optional<std::vector<std::string>> examples;
    const char *examples_title = "Example usage:";
};

// The command classes are record classes of the builder (cli_py.cpp builds
// them from the table); the functions below are their methods, over the
// instance's fields `parent_cli`, `argv`, `flags` and `args`. `args` is the
// list a file target hands to the program as its argv.

// The row of the command's class (its nearest command class in the MRO).
const CommandSpec &spec_of(nb::handle command);
// Makes `cls` the class of `spec`, in table order (index in the table; -1
// for the base).
void register_command_class(nb::handle cls, const CommandSpec &spec, int index);

nb::list command_args(nb::handle command);
bool has_flag(nb::handle command, const char *flag);

void split_words(nb::handle command); // the post-init
bool check_args(nb::handle command);
bool check_flags(nb::handle command);
void validate(nb::handle command);
void print_usage(nb::handle command);
bool handle_help(nb::handle command);
bool perform(nb::handle command);

bool help_perform(nb::handle command);
bool file_exists(nb::handle command);
bool module_exists(nb::handle command);
void run_validate(nb::handle command);
bool run_perform(nb::handle command);
bool proxy_perform(nb::handle command);
bool spawn_perform(nb::handle command);

// The specs of the four commands, in table order.
const CommandSpec &base_spec();
const CommandSpec &help_spec();
const CommandSpec &run_spec();
const CommandSpec &proxy_spec();
const CommandSpec &spawn_spec();

std::string expected_args_text(long count);
std::string unexpected_flag_text(const std::string &flag);
std::string file_missing_text(nb::handle path);
std::string module_missing_text(nb::handle name);
std::string invalid_command_text(nb::handle word);
inline const char *usage_text() { return "No command provided"; }

// The dispatcher `Cli`, a record class without fields; `self` is the
// instance, handed to the command it creates. find_command returns the
// command, or None after exit_process returned (only when the exit was
// replaced).
nb::object find_command(nb::handle self, nb::handle argv);
nb::object dispatch(nb::handle self, nb::handle argv);
// A new Cli instance.
nb::object make_cli();
void register_cli_class(nb::handle cls);

void start(nb::handle argv);

// ---- run targets

struct RunTarget {
    nb::object program_args;
    nb::object argv = nb::none();

    explicit RunTarget(nb::object program_args) : program_args(std::move(program_args)) {}
    virtual ~RunTarget() = default;

    virtual nb::dict log_fields() const { return nb::dict(); }
    static void create_main_module(nb::handle module);
    virtual void exec_code();
};

struct FileTarget : RunTarget {
    nb::object path; // pathlib.Path
    std::string target_module;
    FileTarget(nb::object program_args, nb::object path, std::string target_module = "__main__");
    nb::dict log_fields() const override;
    void exec_code() override;
};

struct ScriptTarget : FileTarget {
    ScriptTarget(nb::object program_args, nb::object path, std::string target_module = "__main__");
};

struct ModuleTarget : RunTarget {
    nb::object path; // pathlib.Path
    std::string target_module;
    ModuleTarget(nb::object program_args, nb::object path, std::string target_module);
    nb::dict log_fields() const override;
    void exec_code() override;
};

struct SpawnTarget : RunTarget {
    nb::object path; // pathlib.Path
    long parent_handle, pipe_handle;
    SpawnTarget(nb::object program_args, nb::object path, long parent_handle, long pipe_handle);
    void exec_code() override;
};

// Targets are Python objects too (the Core keeps one and calls exec_code).
template <typename T, typename... Args>
nb::object make_target(Args &&...args) {
    return nb::cast(new T(std::forward<Args>(args)...), nb::rv_policy::take_ownership);
}

// ---- launch

struct ProcessSpawner {
    nb::object command;
    explicit ProcessSpawner(nb::object command) : command(std::move(command)) {}
    virtual ~ProcessSpawner() = default;
};

struct Launcher : ProcessSpawner {
    nb::object target; // unset (null) until handle() has run
    using ProcessSpawner::ProcessSpawner;

    void process();
    void handle();
    nb::object module_target(nb::handle argv, nb::handle module_arg);
    nb::object script_target(nb::handle argv, nb::handle script_name);
    void launch();
};

struct App {
    nb::object target;
    nb::object core; // unset (null) until the Core is created
    explicit App(nb::object target);
    void launch();
};

// Creates the application for `target` and launches it; `cli.App` may be
// replaced (tests), and then that class is used.
void launch_app(nb::handle target);

// The module spec of `name`, found the way the import system finds it but
// without running the initialisation of its parent packages. None when there
// is no such module.
nb::object find_module_spec(nb::handle name);

// ---- search path of the program

// start() records what the runtime's own start-up put on sys.path; a target
// replaces those entries with the folder python3 would give the program.
void note_entry_path();
void set_program_path(nb::handle folder);

// ---- debugger patches

void patch_debugger();
void patch_pydev_monkey();
void patch_pydevd_tracing();

// The watch for a later import of the debugger: a finder at the head of
// sys.meta_path that finds nothing itself. Before the first of the
// debugger's modules is imported it tells the debugger to use no compiled
// modules; it finds `pydevd` with the other finders, with a loader that
// patches it once it has run, and leaves sys.meta_path.
struct DebuggerWatch {
    bool env_set = false;
    nb::object find_spec(nb::handle self, nb::handle name, nb::handle path, nb::handle target);
};

// The same for dataclasses and the frozen-dataclass guard.
struct DataclassesWatch {
    nb::object find_spec(nb::handle self, nb::handle name, nb::handle path, nb::handle target);
};

// Runs the module's own loader, then `patch`.
struct PatchingLoader {
    nb::object loader;
    void (*patch)() = nullptr;
    nb::object create_module(nb::handle spec);
    void exec_module(nb::handle module);
};

// The frozen-dataclass guard: put in now when dataclasses is loaded, else
// when the program first imports it (importing it costs every start-up).
void patch_dataclasses_when_loaded();

// The working folder (os.getcwd()), or None when it cannot be read (deleted
// under the program): the run goes on without it, and the first caller that
// finds it missing says so once.
nb::object working_folder();

// ---- the module's logger and catalogue texts

void log_info(const char *message);
void log_warning(const std::string &message);
nb::object catalogue_text(const char *name);

} // namespace quillon::tarvine::cli
