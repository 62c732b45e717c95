// The dispatcher, the command base, help, run, and start().
#include "tarvine/cli/cli.hpp"

#include "qn/errors.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"
#include "seams.hpp"
#include "tarvine/diagnostics/log_manager.hpp"
#include "tarvine/settings/consts.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/console.hpp"

#include <string>

namespace quillon::tarvine::cli::cli {

namespace console = utils::console;
namespace lm = diagnostics::log_manager;

namespace {

constexpr console::Rgb kTitleColor{0, 225, 225};
constexpr const char *kVersion = "1.5.1";

// The result is copied into a std::string while the object returned by format_text is still alive;
// handing on its c_str() would leave a dangling pointer.
std::string text_of(nb::handle value) { return qn::format_text(value).c_str(); }

// print(text), as the commands print: nothing when there is no stdout.
void say(const std::string &text) {
    // A Python process started without a console has None as sys.stdout, and the attribute may
    // also have been deleted, which gives null. Both cases drop the text without an error.
    PyObject *out = PySys_GetObject("stdout"); // borrowed
    if (!out || out == Py_None) return;
    // The length is passed explicitly, so a text that contains a NUL character is written whole.
    // The newline travels in the same string, which keeps text and line end in one write.
    nb::str line((text + "\n").c_str(), text.size() + 1);
    if (PyFile_WriteObject(line.ptr(), out, Py_PRINT_RAW) < 0) throw nb::python_error();
}

void message(const std::string &text) { console::print_message(nb::str(text.c_str(), text.size())); }

[[noreturn]] void exit_now(int code) {
    utils::common::exit_process(nb::int_(code));
}

// An empty word or an object that is not a string counts as positional. A lone "-" counts as a
// flag. A string that cannot be encoded as UTF-8 throws the Python error.
bool starts_with_dash(nb::handle word) {
    if (!nb::isinstance<nb::str>(word)) return false;
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(word.ptr(), &n);
    if (!s) throw nb::python_error();
    return n > 0 && s[0] == '-';
}

// Expects a str; for another object the conversion fails and the pending Python error is thrown.
std::string word_text(nb::handle word) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(word.ptr(), &n);
    if (!s) throw nb::python_error();
    return std::string(s, n);
}

// The size test comes first because the subtraction is unsigned: for "py" and ".py" 2 - 3 would
// wrap around to a huge offset.
bool ends_with(const std::string &word, const char *suffix) {
    std::string s(suffix);
    return word.size() >= s.size() && word.compare(word.size() - s.size(), s.size(), s) == 0;
}

// The order is a contract with Cli::find_command, which picks the class to build from the index in
// this table. A row inserted in the middle needs a matching case there. The order is also the one
// in which help lists the commands.
const std::vector<const CommandSpec *> &command_table() {
    static const std::vector<const CommandSpec *> table = {&help_spec(), &run_spec(), &proxy_spec(),
                                                           &spawn_spec()};
    return table;
}

} // namespace

// ---- the table

const CommandSpec &base_spec() {
    // Holds just the member defaults of CommandSpec. The Python bindings compare the other rows
    // with it to decide which attributes a command class has to set itself.
    static const CommandSpec spec;
    return spec;
}

const CommandSpec &help_spec() {
    static const CommandSpec spec{.name = "help", .short_flag = "-h", .long_flag = "--help",
                                  .description = "Shows this help"};
    return spec;
}

const CommandSpec &run_spec() {
    // A nullopt count accepts any number of words, since everything after the script belongs to
    // the user's program. RunCommand::validate adds the check that there is at least one.
    static const CommandSpec spec{.name = "run",
                                  .description = "Runs a python file. Add -m to run a module.",
                                  .expected_args = std::nullopt,
                                  .allowed_flags = std::vector<std::string>{"-m", "-u"},
                                  .examples = std::vector<std::string>{"run my_script.py", "run -m my_module"}};
    return spec;
}

const CommandSpec &proxy_spec() {
    // Without a list of allowed flags check_flags accepts every flag. Being hidden only keeps the
    // row out of the help text; the dispatcher still matches it.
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

// The checks, the usage text and the "-h" answer of the base take their data from spec(), so a
// command changes its rules by returning another row.
const CommandSpec &CliCommand::spec() const { return base_spec(); }
const CommandSpec &HelpCommand::spec() const { return help_spec(); }
const CommandSpec &RunCommand::spec() const { return run_spec(); }
const CommandSpec &PydevProxyCommand::spec() const { return proxy_spec(); }
const CommandSpec &SpawnProcessCommand::spec() const { return spawn_spec(); }

// ---- texts

std::string expected_args_text(long count) {
    return "Expected exactly " + std::to_string(count) + " arguments";
}
std::string unexpected_flag_text(const std::string &flag) { return "Unexpected flag \"" + flag + "\""; }
std::string file_missing_text(nb::handle path) { return "File \"" + text_of(path) + "\" does not exist"; }
std::string module_missing_text(nb::handle name) { return "Module \"" + text_of(name) + "\" not found"; }
std::string invalid_command_text(nb::handle word) { return "Invalid command " + text_of(word); }

// ---- logger and catalogue

namespace {
const lm::ModuleLogger &logger() { return lm::module_logger("quillon.tarvine.cli"); }
} // namespace

void log_info(const char *text) { logger().info(nb::str(text)); }
void log_warning(const std::string &text) { logger().warning(nb::str(text.c_str(), text.size())); }

// Looks the message up by attribute name, so a name the catalogue lacks raises a Python
// AttributeError at the call and not at build time.
nb::object catalogue_text(const char *name) {
    return settings::consts::user_msg().attr(name).attr("as_str")();
}

// ---- the command base

CliCommand::CliCommand(nb::object parent_cli_, nb::object argv_)
    : parent_cli(std::move(parent_cli_)), argv(std::move(argv_)) {
    // Only the leading run of words that begin with "-" are flags; from the
    // first other word on, everything belongs to the user's program.
    bool positional = false;
    // For the words "-m", "pkg", "-x" the flags become "-m" and args becomes "pkg", "-x": once
    // positional is true it stays true, so the later "-x" is not checked against the allowed
    // flags.
    for (nb::handle word : argv) {
        if (!starts_with_dash(word)) positional = true;
        if (positional)
            args.append(word);
        else
            flags.push_back(word_text(word));
    }
}

bool CliCommand::has_flag(const char *flag) const {
    for (const std::string &f : flags)
        if (f == flag) return true;
    return false;
}

bool CliCommand::check_args() {
    const auto &expected = spec().expected_args;
    // No count in the row means that any number of words will do.
    if (!expected) return true;
    if (static_cast<long>(nb::len(args)) != *expected) {
        message(expected_args_text(*expected));
        return false;
    }
    return true;
}

bool CliCommand::check_flags() {
    // A missing list and an empty list differ: the first accepts every flag, the second rejects
    // every flag.
    const auto &allowed = spec().allowed_flags;
    if (!allowed) return true;
    // The loop goes on after a bad flag, so that one run reports all of them.
    bool ok = true;
    for (const std::string &flag : flags) {
        bool found = false;
        for (const std::string &a : *allowed) found |= a == flag;
        if (!found) {
            message(unexpected_flag_text(flag));
            ok = false;
        }
    }
    return ok;
}

void CliCommand::validate() {
    // Both checks run before either result is tested; joining the calls with && would hide the
    // flag messages whenever the argument count is wrong.
    bool args_ok = check_args();
    bool flags_ok = check_flags();
    if (args_ok && flags_ok) return;
    print_usage();
    exit_now(1);
}

void CliCommand::print_usage() {
    const CommandSpec &s = spec();
    // A row without examples prints nothing at all, not even the title.
    if (!s.examples || s.examples->empty()) return;
    say(s.examples_title);
    for (const std::string &example : *s.examples) say("  quillon " + example);
}

bool CliCommand::handle_help() {
    // Looks at the first word after the command only. "run -h" prints the help of run, while in
    // "run app.py -h" the "-h" goes to the program. "run --help" is not answered here and ends as
    // an unexpected flag.
    if (nb::len(argv) == 0 || !nb::borrow(argv)[0].equal(nb::str("-h"))) return false;
    const CommandSpec &s = spec();
    say(s.description ? s.description : "NotImplemented");
    print_usage();
    return true;
}

// ---- help

bool HelpCommand::perform() {
    if (!CliCommand::perform()) return false;
    say(console::colorize("INFO", kTitleColor));
    say(console::colorize("  version     ", console::kAccent) + " " + kVersion + "\n");
    say(console::colorize("COMMANDS", kTitleColor));
    // Includes the row of help itself, whose label shows its short flag as "help/-h".
    for (const CommandSpec *cmd : command_table()) {
        if (cmd->hidden) continue;
        std::string label = std::string("  ") + cmd->name;
        if (cmd->short_flag && *cmd->short_flag) label += std::string("/") + cmd->short_flag;
        // The label "  run" has 5 characters, 26 with the escapes, and gets 9 spaces to reach 35.
        // That leaves 14 visible columns, so after the separating space the descriptions start in
        // column 15, counted from 0.
        std::string colored = console::colorize(label, console::kAccent);
        // The 35 include the 21 invisible escape characters.
        if (colored.size() < 35) colored.append(35 - colored.size(), ' ');
        say(colored + " " + cmd->description);
        if (cmd->examples && !cmd->examples->empty()) {
            say("   examples:");
            // The 15 spaces put the examples under the descriptions, which start at the same
            // column.
            for (const std::string &example : *cmd->examples) say(std::string(15, ' ') + "quillon " + example);
        }
    }
    return true;
}

// ---- run

bool RunCommand::file_exists() {
    // Needs a non-empty args; validate makes sure of that before it calls this. A relative path is
    // resolved against the current folder.
    nb::object path = qn::import("pathlib").attr("Path")(args[0]);
    // A directory of that name is no source file to run.
    if (!qn::truthy(path.attr("is_file")())) {
        message(file_missing_text(path));
        return false;
    }
    return true;
}

bool RunCommand::module_exists() {
    nb::object name = args[0];
    nb::object spec;
    try {
        // Searches without running the module, so a wrong name is reported before anything is
        // launched.
        spec = find_module_spec(name);
    } catch (nb::python_error &e) {
        // Errors that is_exception does not accept are passed on untouched instead of being turned
        // into a message.
        if (!qn::is_exception(e)) throw;
        if (!e.matches(PyExc_ModuleNotFoundError)) {
            // A relative name, a failing finder: stop in order, with its text.
            console::print_message(nb::str(e.value()));
            return false;
        }
        // A ModuleNotFoundError is handled like an empty search result, so both end in the same
        // "not found" message below.
        spec = nb::none();
    }
    if (spec.is_none()) {
        message(module_missing_text(name));
        return false;
    }
    return true;
}

void RunCommand::validate() {
    // The general checks go first and end the process on failure. The emptiness test must then
    // precede the use of args[0] further down.
    CliCommand::validate();
    if (nb::len(args) == 0) {
        console::print_message(catalogue_text("no_run_target"));
        print_usage();
        exit_now(1);
    }
    bool ok;
    // With "-m" the first word is a module name even if it ends in ".py", so this test has to come
    // before the suffix test.
    if (has_flag("-m"))
        ok = module_exists();
    else if (ends_with(word_text(args[0]), ".py"))
        ok = file_exists();
    else
        ok = true; // a console script: the launcher resolves it through PATH
    if (!ok) exit_now(1);
}

bool RunCommand::perform() {
    if (!CliCommand::perform()) return false;
    // The launcher takes its command as a Python object, so the wrapper that already exists for
    // this instance is looked up. A command created purely in C++ has none, and the launcher then
    // gets None.
    nb::object self = nb::find(this);
    Launcher launcher(self.is_valid() ? self : nb::none());
    launcher.process();
    launcher.launch();
    return true;
}

// ---- the dispatcher

namespace {

template <typename T>
nb::object make_command(nb::handle cli, nb::object rest) {
    // Ownership passes to the Python object, which deletes the command when its last reference
    // goes. The command holds a reference to the dispatcher as its parent.
    return nb::cast(new T(nb::borrow(cli), std::move(rest)), nb::rv_policy::take_ownership);
}

} // namespace

nb::object Cli::find_command(nb::handle self, nb::handle argv) {
    // Word 0 is the program and word 1 the command, so fewer than two words leave nothing to look
    // up.
    if (nb::len(argv) < 2) {
        console::print_message(nb::str(usage_text()));
        exit_now(1);
    }
    nb::object word = nb::borrow(argv)[1];
    const auto &table = command_table();
    for (size_t i = 0; i < table.size(); ++i) {
        const CommandSpec *cmd = table[i];
        bool match = false;
        // A row may lack a short or long flag, and such null keys are skipped. The comparison is
        // exact: "-h" and "--help" both find help, "Help" does not.
        for (const char *key : {cmd->name, cmd->short_flag, cmd->long_flag})
            if (key && word.equal(nb::str(key))) match = true;
        if (!match) continue;
        // Drops the program and the command word. The end index is clamped to the length, so a
        // call without further words gives an empty sequence.
        nb::object rest = nb::steal(PySequence_GetSlice(argv.ptr(), 2, PY_SSIZE_T_MAX));
        if (!rest.is_valid()) throw nb::python_error();
        // The index stands for the row's place in command_table(); the last row falls to the
        // default.
        switch (i) {
        case 0: return make_command<HelpCommand>(self, rest);
        case 1: return make_command<RunCommand>(self, rest);
        case 2: return make_command<PydevProxyCommand>(self, rest);
        default: return make_command<SpawnProcessCommand>(self, rest);
        }
    }
    message(invalid_command_text(word));
    exit_now(1);
}

nb::object Cli::dispatch(nb::handle self, nb::handle argv) {
    nb::object command = find_command(self, argv);
    CliCommand &cmd = nb::cast<CliCommand &>(command);
    // Help is answered before validation, otherwise "-h" would be rejected as an unexpected flag
    // by a command such as run. The reference cmd stays valid because command keeps the object
    // alive.
    if (cmd.handle_help()) return command;
    cmd.validate();
    cmd.perform();
    return command;
}

namespace {

// The status the interpreter gives a SystemExit: None is 0, an integer is
// itself, anything else (printed by the interpreter) is 1.
long exit_status(nb::handle exc) {
    nb::object code = nb::getattr(exc, "code", nb::none());
    if (code.is_none()) return 0;
    if (!PyLong_Check(code.ptr())) return 1;
    int overflow = 0;
    // A bool is an integer to Python, so True gives 1. A code too large for a C long sets overflow
    // and is reported as -1, instead of leaving a Python error behind.
    long v = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
    return overflow ? -1 : v;
}

void note_exit(nb::handle exc) {
    try {
        logger().info(nb::str(("Exiting with code " + std::to_string(exit_status(exc))).c_str()));
        // Flushed at once, because the exception that ends the program is rethrown right after
        // this.
        lm::instance().flush();
    } catch (nb::python_error &e) {
        // Nothing may keep the program from ending with its own code.
        if (!qn::is_exception(e)) throw;
    }
}

} // namespace

void start(nb::handle argv) {
    // The debugger is patched before the current folder joins the search
    // path, so that a module of the folder cannot stand in for it.
    patch_debugger();
    note_entry_path();
    nb::object cli = nb::cast(new Cli(), nb::rv_policy::take_ownership);
    try {
        Cli::dispatch(cli, argv);
    } catch (nb::python_error &e) {
        // The program ends through the interpreter's own exit, which
        // finalizes it; the log says so first.
        if (e.matches(PyExc_SystemExit)) note_exit(e.value());
        // Every Python error goes on to the caller, SystemExit included; the handler adds the log
        // line and changes nothing about the outcome.
        throw;
    }
}

} // namespace quillon::tarvine::cli::cli
