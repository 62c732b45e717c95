#include "tarvine/cli/cli.hpp"

#include "qn/module.hpp"
#include "qn/pyattr.hpp"
#include "tarvine/utils/console.hpp"

#include <string>

namespace quillon::cli {

namespace {

constexpr utils::console::Rgb kTitleColor{0, 225, 225};

void print(const std::string &text) { qn::call_at_use("builtins", "print", nb::str(text.c_str())); }
void print(nb::handle text) { qn::call_at_use("builtins", "print", text); }

void print_message(nb::handle text) {
    qn::call_at_use("quillon.tarvine.utils.console", "print_message", text);
}

void exit_process(int code) { qn::call_at_use("quillon.tarvine.utils.common", "exit_process", code); }

std::string text_of(nb::handle value) {
    return nb::borrow<nb::str>(nb::steal(PyObject_Format(value.ptr(), nb::str("").ptr()))).c_str();
}

bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::str expected_args_text(nb::handle count) {
    return nb::str(("Expected exactly " + text_of(count) + " arguments").c_str());
}

nb::str unexpected_flag_text(nb::handle flag) {
    return nb::str(("Unexpected flag \"" + text_of(flag) + "\"").c_str());
}

CliCommand &command_of(nb::handle self) { return nb::cast<CliCommand &>(self); }

bool check_args(nb::handle self) {
    nb::object expected = self.attr("expected_args");
    if (expected.is_none()) return true;
    nb::object count = nb::int_(nb::len(command_of(self).args));
    if (!count.equal(expected)) {
        print_message(expected_args_text(expected));
        return false;
    }
    return true;
}

bool check_flags(nb::handle self) {
    nb::object allowed = self.attr("allowed_flags");
    if (allowed.is_none()) return true;
    bool ok = true;
    for (nb::handle flag : command_of(self).flags) {
        int found = PySequence_Contains(allowed.ptr(), flag.ptr());
        if (found < 0) throw nb::python_error();
        if (!found) {
            print_message(unexpected_flag_text(flag));
            ok = false;
        }
    }
    return ok;
}

void print_usage(nb::handle self) {
    nb::object examples = self.attr("examples");
    if (examples.is_none() || !truthy(examples)) return;
    print(self.attr("examples_title"));
    for (nb::handle example : examples) print("  quillon " + text_of(example));
}

void validate(nb::handle self) {
    bool args_ok = nb::cast<bool>(self.attr("check_args")());
    bool flags_ok = nb::cast<bool>(self.attr("check_flags")());
    if (args_ok && flags_ok) return;
    self.attr("print_usage")();
    exit_process(1);
}

bool handle_help(nb::handle self) {
    nb::object argv = command_of(self).argv;
    if (nb::len(argv) == 0 || !argv[0].equal(nb::str("-h"))) return false;
    print(self.attr("description"));
    self.attr("print_usage")();
    return true;
}

std::string colorized(const std::string &text, utils::console::Rgb rgb) {
    return utils::console::colorize(text, rgb);
}

bool help_perform(nb::handle self) {
    nb::object base = qn::import("quillon.tarvine.cli").attr("CliCommand").attr("perform");
    if (!truthy(base(self))) return false;
    std::string version = text_of(qn::attr_at_use("quillon.tarvine.__version__", "version"));
    print(colorized(text_of(self.attr("info_title")), kTitleColor));
    print(colorized("  version     ", utils::console::kAccent) + " " + version + "\n");
    print(colorized(text_of(self.attr("commands_title")), kTitleColor));
    nb::object classes = command_of(self).parent_cli.attr("command_classes");
    for (nb::handle cls : classes) {
        if (truthy(cls.attr("hidden"))) continue;
        std::string label = "  " + text_of(cls.attr("NAME"));
        nb::object short_flag = cls.attr("short_flag");
        if (!short_flag.is_none() && truthy(short_flag)) label += "/" + text_of(short_flag);
        std::string colored = colorized(label, utils::console::kAccent);
        // The 35 include the 21 invisible escape characters.
        if (colored.size() < 35) colored.append(35 - colored.size(), ' ');
        print(colored + " " + text_of(cls.attr("description")));
        nb::object examples = cls.attr("examples");
        if (!examples.is_none() && truthy(examples)) {
            print(std::string("   examples:"));
            for (nb::handle example : examples)
                print(std::string(15, ' ') + "quillon " + text_of(example));
        }
    }
    return true;
}

nb::object find_command(nb::handle cli, nb::handle argv) {
    if (nb::len(argv) < 2) {
        print_message(cli.attr("usage_text")());
        exit_process(1);
        return nb::none();
    }
    nb::object word = nb::borrow(argv)[1];
    for (nb::handle cls : cli.attr("command_classes")) {
        for (const char *key : {"NAME", "short_flag", "long_flag"}) {
            nb::object value = cls.attr(key);
            if (value.is_none() || !nb::isinstance<nb::str>(value)) continue;
            if (word.equal(value)) {
                nb::object rest = nb::steal(PySequence_GetSlice(argv.ptr(), 2, PY_SSIZE_T_MAX));
                if (!rest.is_valid()) throw nb::python_error();
                return cls(cli, rest);
            }
        }
    }
    print_message(cli.attr("invalid_command_text")(word));
    exit_process(1);
    return nb::none();
}

nb::object dispatch(nb::handle cli, nb::handle argv) {
    nb::object command = cli.attr("find_command")(argv);
    if (command.is_none() || !truthy(command)) return nb::none();
    if (truthy(command.attr("handle_help")())) return command;
    command.attr("validate")();
    command.attr("perform")();
    return command;
}

} // namespace

CliCommand::CliCommand(nb::object parent_cli_, nb::object argv_)
    : parent_cli(std::move(parent_cli_)), argv(std::move(argv_)) {
    // Only the leading run of words that begin with "-" are flags; from the
    // first other word on, everything belongs to the user's program.
    bool positional = false;
    for (nb::handle word : argv) {
        std::string w = nb::str(word).c_str();
        if (w.empty() || w[0] != '-') positional = true;
        (positional ? args : flags).append(word);
    }
}

void start(nb::handle argv) {
    nb::module_ os = qn::import("os");
    nb::list path = nb::borrow<nb::list>(qn::import("sys").attr("path"));
    path.insert(0, os.attr("getcwd")());
    nb::module_ cli = qn::import("quillon.tarvine.cli");
    nb::object patch = nb::getattr(cli, "patch_debugger", nb::none());
    if (!patch.is_none()) patch();
    cli.attr("Cli")().attr("dispatch")(argv);
}

} // namespace quillon::cli

QUILLON_MODULE_INIT(tarvine, cli) {
    using namespace quillon::cli;
    qn::import("quillon.tarvine.utils.console");
    qn::import("quillon.tarvine.utils.common");
    qn::set_all(m, {"start", "Cli", "CliCommand", "RunCommand", "HelpCommand", "PydevProxyCommand"});
    qn::mark_runtime(m);
    m.attr("PYDEVD_ALIAS") = "pydevd_vd";

    nb::handle not_impl(Py_NotImplemented);
    auto base = nb::class_<CliCommand>(m, "CliCommand", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object>(), nb::arg("parent_cli"), nb::arg("argv"))
        .def_rw("parent_cli", &CliCommand::parent_cli)
        .def_rw("argv", &CliCommand::argv)
        .def_rw("flags", &CliCommand::flags)
        .def_rw("args", &CliCommand::args)
        .def_static("expected_args_text", &expected_args_text, nb::arg("count"))
        .def_static("unexpected_flag_text", &unexpected_flag_text, nb::arg("flag"))
        .def("check_args", [](nb::handle self) { return check_args(self); })
        .def("check_flags", [](nb::handle self) { return check_flags(self); })
        .def("validate", [](nb::handle self) { validate(self); })
        .def("print_usage", [](nb::handle self) { print_usage(self); })
        .def("handle_help", [](nb::handle self) { return handle_help(self); })
        .def("perform", [](nb::handle) { return true; });
    base.attr("NAME") = not_impl;
    base.attr("short_flag") = nb::none();
    base.attr("long_flag") = nb::none();
    base.attr("description") = not_impl;
    base.attr("expected_args") = 0;
    base.attr("allowed_flags") = nb::list();
    base.attr("hidden") = false;
    base.attr("examples") = nb::none();
    base.attr("examples_title") = "Example usage:";

    auto help = nb::class_<HelpCommand, CliCommand>(m, "HelpCommand", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object>(), nb::arg("parent_cli"), nb::arg("argv"))
        .def("perform", [](nb::handle self) { return help_perform(self); });
    help.attr("NAME") = "help";
    help.attr("short_flag") = "-h";
    help.attr("long_flag") = "--help";
    help.attr("description") = "Shows this help";
    help.attr("info_title") = "INFO";
    help.attr("commands_title") = "COMMANDS";

    auto run = nb::class_<RunCommand, CliCommand>(m, "RunCommand", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object>(), nb::arg("parent_cli"), nb::arg("argv"));
    run.attr("NAME") = "run";
    run.attr("description") = "Runs a python file. Add -m to run a module.";
    run.attr("expected_args") = nb::none();
    run.attr("allowed_flags") = [] { nb::list l; l.append("-m"); l.append("-u"); return l; }();
    run.attr("examples") = [] { nb::list l; l.append("run my_script.py"); l.append("run -m my_module"); return l; }();

    auto proxy = nb::class_<PydevProxyCommand, CliCommand>(m, "PydevProxyCommand", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object>(), nb::arg("parent_cli"), nb::arg("argv"));
    proxy.attr("NAME") = "pydev_proxy";
    proxy.attr("description") = "Pydev proxy";
    proxy.attr("expected_args") = nb::none();
    proxy.attr("allowed_flags") = nb::none();
    proxy.attr("hidden") = true;

    auto spawn = nb::class_<SpawnProcessCommand, CliCommand>(m, "SpawnProcessCommand", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object>(), nb::arg("parent_cli"), nb::arg("argv"));
    spawn.attr("NAME") = "spawn_process";
    spawn.attr("description") = "Spawn Process";
    spawn.attr("expected_args") = nb::none();
    spawn.attr("hidden") = true;

    auto cli = nb::class_<Cli>(m, "Cli")
        .def(nb::init<>())
        .def_static("invalid_command_text", [](nb::handle command) {
            return nb::str(("Invalid command " + text_of(command)).c_str());
        }, nb::arg("command"))
        .def_static("usage_text", [] { return nb::str("No command provided"); })
        .def("find_command", [](nb::handle self, nb::handle argv) { return find_command(self, argv); },
             nb::arg("argv"))
        .def("dispatch", [](nb::handle self, nb::handle argv) { return dispatch(self, argv); },
             nb::arg("argv"));
    nb::list classes;
    classes.append(help);
    classes.append(run);
    classes.append(proxy);
    classes.append(spawn);
    cli.attr("command_classes") = classes;

    m.def("start", [](nb::handle argv) { start(argv); }, nb::arg("argv"));
}
