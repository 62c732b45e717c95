// The dispatcher, the command base, help, run, and start().
#include "tarvine/cli.hpp"
#include "tarvine/debugger_patches.hpp"

#include "module_names.hpp"
#include "qn/pylib.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/process.hpp"
#include "qn/record.hpp"
#include "qn/values.hpp"
#include "seams.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/consts.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/console.hpp"

#include <string>

namespace quillon::tarvine::cli {

namespace console = utils::console;
namespace lm = quillon::tarvine::log_manager;

namespace {

constexpr console::Rgb kTitleColor{0, 225, 225};
constexpr const char *kVersion = "1.5.1";

// print(text), as the commands print: nothing when there is no stdout.
void say(const std::string &text) {
    PyObject *out = PySys_GetObject("stdout"); // borrowed
    if (!out || out == Py_None) return;
    nb::str line((text + "\n").c_str(), text.size() + 1);
    if (PyFile_WriteObject(line.ptr(), out, Py_PRINT_RAW) < 0) throw nb::python_error();
}

void message(const std::string &text) { console::print_message(nb::str(text.c_str(), text.size())); }

[[noreturn]] void exit_now(int code) {
    utils::common::exit_process(nb::int_(code));
}

bool starts_with_dash(nb::handle word) {
    if (!nb::isinstance<nb::str>(word)) return false;
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(word.ptr(), &n);
    if (!s) throw nb::python_error();
    return n > 0 && s[0] == '-';
}

std::string word_text(nb::handle word) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(word.ptr(), &n);
    if (!s) throw nb::python_error();
    return std::string(s, n);
}

bool ends_with(const std::string &word, const char *suffix) {
    std::string s(suffix);
    return word.size() >= s.size() && word.compare(word.size() - s.size(), s.size(), s) == 0;
}

const std::vector<const CommandSpec *> &command_table() {
    static const std::vector<const CommandSpec *> table = {&help_spec(), &run_spec(), &proxy_spec(),
                                                           &spawn_spec()};
    return table;
}

} // namespace

// ---- the table

const CommandSpec &base_spec() {
    static const CommandSpec spec;
    return spec;
}

const CommandSpec &help_spec() {
    static const CommandSpec spec{.name = "help", .short_flag = "-h", .long_flag = "--help",
                                  .description = "Shows this help"};
    return spec;
}

const CommandSpec &run_spec() {
    static const CommandSpec spec{.name = "run",
                                  .description = "Runs a python file. Add -m to run a module.",
                                  .expected_args = std::nullopt,
                                  .allowed_flags = std::vector<std::string>{"-m", "-u"},
                                  .examples = std::vector<std::string>{"run my_script.py", "run -m my_module"}};
    return spec;
}

const CommandSpec &proxy_spec() {
    static const CommandSpec spec{.name = "pydev_proxy", .description = "Pydev proxy",
                                  .expected_args = std::nullopt, .allowed_flags = std::nullopt,
                                  .hidden = true};
    return spec;
}

const CommandSpec &spawn_spec() {
    static const CommandSpec spec{.name = "spawn_process", .description = "Spawn Process",
                                  .expected_args = std::nullopt, .hidden = true};
    return spec;
}

// ---- texts

std::string expected_args_text(long count) {
    return "Expected exactly " + std::to_string(count) + " arguments";
}
std::string unexpected_flag_text(const std::string &flag) { return "Unexpected flag \"" + flag + "\""; }
std::string file_missing_text(nb::handle path) { return "File \"" + qn::format_utf8(path) + "\" does not exist"; }
std::string module_missing_text(nb::handle name) { return "Module \"" + qn::format_utf8(name) + "\" not found"; }
std::string invalid_command_text(nb::handle word) { return "Invalid command " + qn::format_utf8(word); }

// ---- logger and catalogue

namespace {
const lm::ModuleLogger &logger() { return lm::module_logger(modules::tarvine_cli); }
} // namespace

void log_info(const char *text) { logger().info(nb::str(text)); }
void log_warning(const std::string &text) { logger().warning(nb::str(text.c_str(), text.size())); }

nb::object catalogue_text(const char *name) {
    return consts::user_text(name);
}

// ---- the command classes

namespace {

struct CommandClass {
    PyObject *cls; // borrowed: the module owns its classes
    const CommandSpec *spec;
};
std::vector<CommandClass> g_base_and_commands; // the base first, then table order
PyObject *g_cli_class = nullptr;               // borrowed, as above

nb::handle k_argv() { return qn::name<"argv">(); }
nb::handle k_flags() { return qn::name<"flags">(); }
nb::handle k_args() { return qn::name<"args">(); }

// The C++ road of a method unless the command's class overrides it.
qn::record::Override<void(nb::handle)> g_validate("validate");
qn::record::Override<bool(nb::handle)> g_perform("perform");
qn::record::Override<bool(nb::handle)> g_handle_help("handle_help");

using qn::call_method;

void call_validate(nb::handle command) {
    if (auto *direct = g_validate.direct(command)) return direct(command);
    call_method(command, g_validate.name());
}
bool call_perform(nb::handle command) {
    if (auto *direct = g_perform.direct(command)) return direct(command);
    return qn::truthy(call_method(command, g_perform.name()));
}
bool call_handle_help(nb::handle command) {
    if (auto *direct = g_handle_help.direct(command)) return direct(command);
    return qn::truthy(call_method(command, g_handle_help.name()));
}

} // namespace

void register_command_class(nb::handle cls, const CommandSpec &spec, int index) {
    (void)index; // rows are registered in table order
    g_base_and_commands.push_back({cls.ptr(), &spec});
}

void register_cli_class(nb::handle cls) { g_cli_class = cls.ptr(); }

const CommandSpec &spec_of(nb::handle command) {
    PyObject *mro = Py_TYPE(command.ptr())->tp_mro; // borrowed
    Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *cls = PyTuple_GET_ITEM(mro, i); // borrowed
        for (const CommandClass &c : g_base_and_commands)
            if (c.cls == cls) return *c.spec;
    }
    return base_spec();
}

nb::list command_args(nb::handle command) { return nb::borrow<nb::list>(qn::record::get(command, k_args())); }

bool has_flag(nb::handle command, const char *flag) {
    int r = PySequence_Contains(qn::record::get(command, k_flags()).ptr(), nb::str(flag).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void split_words(nb::handle command) {
    // Only the leading run of words that begin with "-" are flags; from the
    // first other word on, everything belongs to the user's program.
    nb::list flags, args;
    bool positional = false;
    for (nb::handle word : qn::record::get(command, k_argv())) {
        if (!starts_with_dash(word)) positional = true;
        (positional ? args : flags).append(word);
    }
    qn::record::set(command, k_flags(), flags);
    qn::record::set(command, k_args(), args);
}

bool check_args(nb::handle command) {
    const auto &expected = spec_of(command).expected_args;
    if (!expected) return true;
    if (static_cast<long>(nb::len(command_args(command))) != *expected) {
        message(expected_args_text(*expected));
        return false;
    }
    return true;
}

bool check_flags(nb::handle command) {
    const auto &allowed = spec_of(command).allowed_flags;
    if (!allowed) return true;
    bool ok = true;
    for (nb::handle flag : qn::record::get(command, k_flags())) {
        std::string text = word_text(flag);
        bool found = false;
        for (const std::string &a : *allowed) found |= a == text;
        if (!found) {
            message(unexpected_flag_text(text));
            ok = false;
        }
    }
    return ok;
}

void validate(nb::handle command) {
    bool args_ok = check_args(command);
    bool flags_ok = check_flags(command);
    if (args_ok && flags_ok) return;
    print_usage(command);
    exit_now(1);
}

void print_usage(nb::handle command) {
    const CommandSpec &s = spec_of(command);
    if (!s.examples || s.examples->empty()) return;
    say(s.examples_title);
    for (const std::string &example : *s.examples) say("  quillon " + example);
}

bool handle_help(nb::handle command) {
    nb::object argv = qn::record::get(command, k_argv());
    if (nb::len(argv) == 0 || !argv[0].equal(nb::str("-h"))) return false;
    const CommandSpec &s = spec_of(command);
    say(s.description ? s.description : "NotImplemented");
    print_usage(command);
    return true;
}

bool perform(nb::handle) { return true; }

// ---- help

bool help_perform(nb::handle command) {
    if (!perform(command)) return false;
    say(console::colorize("INFO", kTitleColor));
    say(console::colorize("  version     ", console::kAccent) + " " + kVersion + "\n");
    say(console::colorize("COMMANDS", kTitleColor));
    for (const CommandSpec *cmd : command_table()) {
        if (cmd->hidden) continue;
        std::string label = std::string("  ") + cmd->name;
        if (cmd->short_flag && *cmd->short_flag) label += std::string("/") + cmd->short_flag;
        std::string colored = console::colorize(label, console::kAccent);
        // The 35 include the 21 invisible escape characters.
        if (colored.size() < 35) colored.append(35 - colored.size(), ' ');
        say(colored + " " + cmd->description);
        if (cmd->examples && !cmd->examples->empty()) {
            say("   examples:");
            for (const std::string &example : *cmd->examples) say(std::string(15, ' ') + "quillon " + example);
        }
    }
    return true;
}

// ---- run

bool file_exists(nb::handle command) {
    nb::object path = qn::make_path(command_args(command)[0]);
    // A directory of that name is no source file to run.
    if (!qn::truthy(path.attr("is_file")())) {
        message(file_missing_text(path));
        return false;
    }
    return true;
}

bool module_exists(nb::handle command) {
    nb::object name = command_args(command)[0];
    nb::object spec;
    try {
        spec = find_module_spec(name);
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        if (!e.matches(PyExc_ModuleNotFoundError)) {
            // A relative name, a failing finder: stop in order, with its text.
            console::print_message(nb::str(e.value()));
            return false;
        }
        spec = nb::none();
    }
    if (spec.is_none()) {
        message(module_missing_text(name));
        return false;
    }
    return true;
}

void run_validate(nb::handle command) {
    validate(command);
    nb::list args = command_args(command);
    if (nb::len(args) == 0) {
        console::print_message(catalogue_text("no_run_target"));
        print_usage(command);
        exit_now(1);
    }
    bool ok;
    if (has_flag(command, "-m"))
        ok = module_exists(command);
    else if (ends_with(word_text(args[0]), ".py"))
        ok = file_exists(command);
    else
        ok = true; // a console script: the launcher resolves it through PATH
    if (!ok) exit_now(1);
}

bool run_perform(nb::handle command) {
    if (!perform(command)) return false;
    Launcher launcher(nb::borrow(command));
    launcher.process();
    launcher.launch();
    return true;
}

// ---- the dispatcher

nb::object make_cli() { return nb::borrow(g_cli_class)(); }

nb::object find_command(nb::handle self, nb::handle argv) {
    if (nb::len(argv) < 2) {
        console::print_message(nb::str(usage_text()));
        exit_now(1);
    }
    nb::object word = nb::borrow(argv)[1];
    for (const CommandClass &c : g_base_and_commands) {
        const CommandSpec *cmd = c.spec;
        if (cmd == &base_spec()) continue;
        bool match = false;
        for (const char *key : {cmd->name, cmd->short_flag, cmd->long_flag})
            if (key && word.equal(nb::str(key))) match = true;
        if (!match) continue;
        nb::object rest = nb::steal(PySequence_GetSlice(argv.ptr(), 2, PY_SSIZE_T_MAX));
        if (!rest.is_valid()) throw nb::python_error();
        return nb::handle(c.cls)(self, rest);
    }
    message(invalid_command_text(word));
    exit_now(1);
}

nb::object dispatch(nb::handle self, nb::handle argv) {
    nb::object command = find_command(self, argv);
    if (call_handle_help(command)) return command;
    call_validate(command);
    call_perform(command);
    return command;
}

namespace {

constexpr int kInterruptExitCode = 130;

// The status the interpreter gives a SystemExit: None is 0, an integer is
// itself, anything else (printed by the interpreter) is 1.
long exit_status(nb::handle exc) {
    nb::object code = nb::getattr(exc, "code", nb::none());
    if (code.is_none()) return 0;
    if (!PyLong_Check(code.ptr())) return 1;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
    return overflow ? -1 : v;
}

void note_exit(nb::handle exc) {
    try {
        logger().info(nb::str(("Exiting with code " + std::to_string(exit_status(exc))).c_str()));
        lm::instance().flush();
    } catch (nb::python_error &e) {
        // Nothing may keep the program from ending with its own code.
        if (!qn::is_exception(e)) throw;
    }
}

// The end of a run interrupted before its program: python3's words for an
// interrupt, and its end by the signal.
[[noreturn]] void interrupted_exit() {
    PyObject *err = PySys_GetObject("stderr"); // borrowed
    if (err && err != Py_None) {
        try {
            qn::io::write(err, nb::str("KeyboardInterrupt\n"));
        } catch (nb::python_error &e) {
            if (!qn::is_exception(e)) throw;
        }
    }
    qn::end_by_interrupt_at_exit();
    PyErr_SetObject(PyExc_SystemExit, nb::int_(kInterruptExitCode).ptr());
    nb::python_error exit;
    note_exit(exit.value());
    throw exit;
}

} // namespace

void start(nb::handle argv) {
    // Ctrl-C during start-up ends the run where the program would start.
    qn::hold_interrupts();
    try {
        // Loaded here rather than with the package, whose import must stay cheap.
        qn::ensure_imported(modules::tarvine_utils);
        // Under a running debugger the runtime's threads stay hidden from the
        // first one (the log manager's) on.
        debugger::hide_runtime_threads();
        for (const char *name : {modules::tarvine_consts, modules::tarvine_errors, modules::tarvine_log_manager,
                                 modules::tarvine_sanitizing, modules::tarvine_version, "quillon.lib.environ"})
            qn::ensure_imported(name);
        // A working folder deleted under the program is neither read nor watched.
        if (working_folder().is_none()) seams::env().attr("watch_cwd") = false;
        // The debugger is patched before the current folder joins the search
        // path, so that a module of the folder cannot stand in for it.
        patch_debugger();
        note_entry_path();
        nb::object cli = make_cli();
        dispatch(cli, argv);
        qn::release_interrupts();
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            // Interrupted before the program ran: nothing of it to show.
            qn::take_exception(e);
            qn::release_interrupts_quietly();
            interrupted_exit();
        }
        if (!e.matches(PyExc_SystemExit)) {
            nb::object value = qn::take_exception(e);
            qn::release_interrupts_quietly();
            qn::rethrow(value);
        }
        // The program ends through the interpreter's own exit, which
        // finalizes it; the log says so first.
        qn::release_interrupts_quietly();
        note_exit(e.value());
        throw;
    }
}

} // namespace quillon::tarvine::cli
