#include "tarvine/cli/cli.hpp"

#include "qn/errors.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"
#include "qn/pyattr.hpp"
#include "tarvine/utils/console.hpp"

#include <string>

namespace quillon::cli {

namespace detail {

std::string text_of(nb::handle value) { return qn::format_text(value).c_str(); }

bool truthy(nb::handle value) { return qn::truthy(value); }

bool contains(nb::handle container, const char *item) {
    int r = PySequence_Contains(container.ptr(), nb::str(item).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void say(nb::handle text) { qn::call_at_use("builtins", "print", text); }
void say(const std::string &text) { say(nb::handle(nb::str(text.c_str(), text.size()))); }

void print_message(nb::handle text) {
    qn::call_at_use("quillon.tarvine.utils.console", "print_message", text);
}
void print_message(const std::string &text) {
    print_message(nb::handle(nb::str(text.c_str(), text.size())));
}

void exit_process(int code) { qn::call_at_use("quillon.tarvine.utils.common", "exit_process", code); }

nb::object logger() {
    nb::object cli = qn::module_at_use("quillon.tarvine.cli");
    return nb::getattr(cli, "logger", nb::none());
}

nb::object catalogue_text(const char *name) {
    nb::object text = qn::attr_at_use("quillon.tarvine.consts", "user_msg").attr(name);
    return text.attr("as_str")();
}

nb::object critical_error_guard() {
    return qn::call_at_use("quillon.tarvine.errors", "error_guard", nb::arg("critical") = true);
}

nb::object find_module_spec(nb::handle name) {
    // Like importlib.util.find_spec, but parents that are not loaded yet are
    // looked up, not imported: their code runs later, under the Core.
    nb::object resolved = qn::call_at_use("importlib.util", "resolve_name", name, nb::none());
    nb::dict modules = nb::borrow<nb::dict>(qn::import("sys").attr("modules"));
    nb::list parts = nb::borrow<nb::list>(resolved.attr("split")("."));
    nb::object search_path = nb::none();
    nb::object spec = nb::none();
    std::string fullname;
    size_t count = nb::len(parts);
    for (size_t i = 0; i < count; ++i) {
        if (i) fullname += ".";
        fullname += nb::borrow<nb::str>(parts[i]).c_str();
        nb::str key(fullname.c_str());
        bool last = i + 1 == count;
        if (modules.contains(key)) {
            nb::object module = modules[key];
            spec = nb::getattr(module, "__spec__", nb::none());
            if (!last) {
                search_path = nb::getattr(module, "__path__", nb::none());
                if (search_path.is_none()) return nb::none();
            }
            if (spec.is_none() && last) return nb::none();
            continue;
        }
        spec = nb::none();
        nb::list meta_path = nb::borrow<nb::list>(qn::import("sys").attr("meta_path"));
        for (nb::handle finder : nb::list(meta_path)) {
            nb::object find = nb::getattr(finder, "find_spec", nb::none());
            if (find.is_none()) continue;
            spec = find(key, search_path, nb::none());
            if (!spec.is_none()) break;
        }
        if (spec.is_none()) return nb::none();
        if (!last) {
            search_path = spec.attr("submodule_search_locations");
            if (search_path.is_none()) return nb::none(); // a module, not a package
        }
    }
    return spec;
}

} // namespace detail

namespace {

using namespace detail;

constexpr utils::console::Rgb kTitleColor{0, 225, 225};

CliCommand &command_of(nb::handle self) { return nb::cast<CliCommand &>(self); }

nb::str expected_args_text(nb::handle count) {
    return nb::str(("Expected exactly " + text_of(count) + " arguments").c_str());
}

nb::str unexpected_flag_text(nb::handle flag) {
    return nb::str(("Unexpected flag \"" + text_of(flag) + "\"").c_str());
}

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
    say(self.attr("examples_title"));
    for (nb::handle example : examples) say("  quillon " + text_of(example));
}

void validate(nb::handle self) {
    bool args_ok = truthy(self.attr("check_args")());
    bool flags_ok = truthy(self.attr("check_flags")());
    if (args_ok && flags_ok) return;
    self.attr("print_usage")();
    exit_process(1);
}

bool handle_help(nb::handle self) {
    nb::object argv = command_of(self).argv;
    if (nb::len(argv) == 0 || !argv[0].equal(nb::str("-h"))) return false;
    say(self.attr("description"));
    self.attr("print_usage")();
    return true;
}

nb::object base_perform(nb::handle self) {
    return qn::attr_at_use("quillon.tarvine.cli", "CliCommand").attr("perform")(self);
}

bool help_perform(nb::handle self) {
    if (!truthy(base_perform(self))) return false;
    using utils::console::colorize;
    std::string version = text_of(qn::attr_at_use("quillon.tarvine.__version__", "version"));
    say(colorize(text_of(self.attr("info_title")), kTitleColor));
    say(colorize("  version     ", utils::console::kAccent) + " " + version + "\n");
    say(colorize(text_of(self.attr("commands_title")), kTitleColor));
    nb::object classes = command_of(self).parent_cli.attr("command_classes");
    for (nb::handle cls : classes) {
        if (truthy(cls.attr("hidden"))) continue;
        std::string label = "  " + text_of(cls.attr("NAME"));
        nb::object short_flag = cls.attr("short_flag");
        if (!short_flag.is_none() && truthy(short_flag)) label += "/" + text_of(short_flag);
        std::string colored = colorize(label, utils::console::kAccent);
        // The 35 include the 21 invisible escape characters.
        if (colored.size() < 35) colored.append(35 - colored.size(), ' ');
        say(colored + " " + text_of(cls.attr("description")));
        nb::object examples = cls.attr("examples");
        if (!examples.is_none() && truthy(examples)) {
            say(std::string("   examples:"));
            for (nb::handle example : examples)
                say(std::string(15, ' ') + "quillon " + text_of(example));
        }
    }
    return true;
}

// ---- run

bool starts_with_dash(nb::handle word) {
    nb::object r = nb::borrow(word).attr("startswith")("-");
    return truthy(r);
}

bool ends_with(nb::handle word, const char *suffix) {
    return truthy(nb::borrow(word).attr("endswith")(suffix));
}

nb::str file_missing_text(nb::handle path) {
    return nb::str(("File \"" + text_of(path) + "\" does not exist").c_str());
}

nb::str module_missing_text(nb::handle name) {
    return nb::str(("Module \"" + text_of(name) + "\" not found").c_str());
}

bool file_exists(nb::handle self) {
    nb::object path = qn::call_at_use("pathlib", "Path", command_of(self).args[0]);
    // A directory of that name is no source file to run.
    if (!truthy(path.attr("is_file")())) {
        print_message(self.attr("file_missing_text")(path));
        return false;
    }
    return true;
}

bool module_exists(nb::handle self) {
    nb::object name = command_of(self).args[0];
    nb::object spec;
    try {
        spec = find_module_spec(name);
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        if (!e.matches(PyExc_ModuleNotFoundError)) {
            // A relative name, a failing finder: stop in order, with its text.
            print_message(nb::str(e.value()));
            return false;
        }
        spec = nb::none();
    }
    if (spec.is_none()) {
        print_message(self.attr("module_missing_text")(name));
        return false;
    }
    return true;
}

void run_validate(nb::handle self) {
    qn::attr_at_use("quillon.tarvine.cli", "CliCommand").attr("validate")(self);
    RunCommand &cmd = nb::cast<RunCommand &>(self);
    if (nb::len(cmd.args) == 0) {
        print_message(catalogue_text("no_run_target"));
        self.attr("print_usage")();
        exit_process(1);
        return;
    }
    bool ok;
    if (contains(cmd.flags, "-m"))
        ok = truthy(self.attr("module_exists")());
    else if (ends_with(cmd.args[0], ".py"))
        ok = truthy(self.attr("file_exists")());
    else
        ok = true; // a console script: the launcher resolves it through PATH
    if (!ok) exit_process(1);
}

bool run_perform(nb::handle self) {
    if (!truthy(base_perform(self))) return false;
    nb::object launcher = qn::attr_at_use("quillon.tarvine.cli", "Launcher")(nb::arg("command") = self);
    launcher.attr("process")();
    launcher.attr("launch")();
    return true;
}

// ---- pydev_proxy and spawn_process

bool proxy_perform(nb::handle self) {
    CliCommand &cmd = command_of(self);
    nb::list args = cmd.args;
    nb::list run_flags;
    if (contains(args, "--module")) run_flags.append("-m");
    size_t count = nb::len(args);
    size_t file_index = count;
    for (size_t i = 0; i < count; ++i)
        if (nb::borrow(args[i]).equal(nb::str("--file"))) {
            file_index = i;
            break;
        }
    if (file_index == count) {
        print_message(std::string("Expected \"--file\" followed by the program to run"));
        exit_process(1);
        return false;
    }
    nb::object stage = qn::attr_at_use("quillon.tarvine.consts", "stage");
    nb::object local = qn::attr_at_use("quillon.tarvine.consts", "Stage").attr("LOCAL");
    if (stage.equal(local) && file_index + 1 < count) {
        args[file_index + 1] =
            qn::call_at_use("re", "sub", "/tmp/.*?/body/", "/srv/", args[file_index + 1]);
    }
    nb::list argv;
    argv.append(nb::str(("\"" + std::string(nb::str(args[0]).c_str()) + "\"").c_str()));
    argv.append("--module");
    for (size_t i = 1; i <= file_index; ++i) argv.append(args[i]);
    argv.append("quillon");
    argv.append("run");
    for (nb::handle f : run_flags) argv.append(f);
    for (size_t i = file_index + 1; i < count; ++i) argv.append(args[i]);
    qn::import("sys").attr("argv") = argv;
    qn::import("pydevd").attr("main")();
    return true;
}

bool spawn_perform(nb::handle self) {
    CliCommand &cmd = command_of(self);
    nb::list args = cmd.args;
    nb::object parent_handle, pipe_handle;
    try {
        if (nb::len(args) < 3) throw nb::value_error();
        nb::handle int_type = reinterpret_cast<PyObject *>(&PyLong_Type);
        parent_handle = int_type(args[0]);
        pipe_handle = int_type(args[1]);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        parent_handle = nb::object();
    } catch (nb::builtin_exception &) {
        parent_handle = nb::object();
    }
    if (!parent_handle.is_valid()) {
        print_message(std::string("Expected a parent handle, a pipe handle and a path"));
        exit_process(1);
        return false;
    }
    nb::object path = qn::call_at_use("pathlib", "Path", args[2]);
    nb::object target = qn::attr_at_use("quillon.tarvine.cli", "SpawnTarget")(
        cmd.argv, nb::arg("path") = path, nb::arg("parent_handle") = parent_handle,
        nb::arg("pipe_handle") = pipe_handle);
    run_in_context(critical_error_guard(), [&] {
        nb::object env = qn::attr_at_use("quillon.lib.environ", "env");
        env.attr("verbose") = false;
        env.attr("print_logo") = false;
        env.attr("save_to_os_environ")();
        qn::attr_at_use("quillon.tarvine.cli", "App")(nb::arg("target") = target).attr("launch")();
    });
    return true;
}

// ---- dispatcher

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

nb::list str_list(std::initializer_list<const char *> items) {
    nb::list l;
    for (const char *i : items) l.append(i);
    return l;
}

} // namespace

CliCommand::CliCommand(nb::object parent_cli_, nb::object argv_)
    : parent_cli(std::move(parent_cli_)), argv(std::move(argv_)) {
    // Only the leading run of words that begin with "-" are flags; from the
    // first other word on, everything belongs to the user's program.
    bool positional = false;
    for (nb::handle word : argv) {
        if (!starts_with_dash(word)) positional = true;
        (positional ? args : flags).append(word);
    }
}

void start(nb::handle argv) {
    // The debugger is patched before the current folder joins the search
    // path, so that a module of the folder cannot stand in for it.
    qn::attr_at_use("quillon.tarvine.cli", "patch_debugger")();
    nb::list path = nb::borrow<nb::list>(qn::import("sys").attr("path"));
    path.insert(0, qn::call_at_use("os", "getcwd"));
    qn::attr_at_use("quillon.tarvine.cli", "Cli")().attr("dispatch")(argv);
}

} // namespace quillon::cli

QUILLON_MODULE_INIT(tarvine, cli) {
    using namespace quillon::cli;
    for (const char *name : {"quillon.tarvine.utils.platform_info", "quillon.tarvine.utils.common",
                             "quillon.tarvine.utils.console", "quillon.tarvine.consts",
                             "quillon.tarvine.errors", "quillon.tarvine.log_manager",
                             "quillon.tarvine.sanitizing",
                             "quillon.tarvine.__version__", "quillon.tarvine.test_harness",
                             "quillon.lib.environ"})
        qn::import(name);
    qn::set_all(m, {"start", "Cli", "CliCommand", "RunCommand", "HelpCommand", "PydevProxyCommand"});
    qn::mark_runtime(m);
    m.attr("logger") = qn::attr_at_use("quillon.tarvine.log_manager", "log_manager")
                           .attr("create")(m.attr("__name__"));
    m.attr("PYDEVD_ALIAS") = "pydevd_vd";
    if (truthy(qn::attr_at_use("quillon.tarvine.utils.platform_info", "PLATFORM_FLAG_G")))
        qn::call_at_use("quillon.tarvine.utils.dataclass_support", "patch_frozen_setattr");

    bind_debugger_patches(m);
    bind_targets(m);
    bind_launch(m);

    nb::handle not_impl(Py_NotImplemented);
    auto base = nb::class_<CliCommand>(m, "CliCommand", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object>(), nb::arg("parent_cli").none(), nb::arg("argv"))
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
        .def(nb::init<nb::object, nb::object>(), nb::arg("parent_cli").none(), nb::arg("argv"))
        .def("perform", [](nb::handle self) { return help_perform(self); });
    help.attr("NAME") = "help";
    help.attr("short_flag") = "-h";
    help.attr("long_flag") = "--help";
    help.attr("description") = "Shows this help";
    help.attr("info_title") = "INFO";
    help.attr("commands_title") = "COMMANDS";

    auto run = nb::class_<RunCommand, CliCommand>(m, "RunCommand", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object>(), nb::arg("parent_cli").none(), nb::arg("argv"))
        .def_static("file_missing_text", &file_missing_text, nb::arg("path"))
        .def_static("module_missing_text", &module_missing_text, nb::arg("name"))
        .def("file_exists", [](nb::handle self) { return file_exists(self); })
        .def("module_exists", [](nb::handle self) { return module_exists(self); })
        .def("validate", [](nb::handle self) { run_validate(self); })
        .def("perform", [](nb::handle self) { return run_perform(self); });
    run.attr("NAME") = "run";
    run.attr("description") = "Runs a python file. Add -m to run a module.";
    run.attr("expected_args") = nb::none();
    run.attr("allowed_flags") = str_list({"-m", "-u"});
    run.attr("examples") = str_list({"run my_script.py", "run -m my_module"});

    auto proxy = nb::class_<PydevProxyCommand, CliCommand>(m, "PydevProxyCommand", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object>(), nb::arg("parent_cli").none(), nb::arg("argv"))
        .def("perform", [](nb::handle self) { return proxy_perform(self); });
    proxy.attr("NAME") = "pydev_proxy";
    proxy.attr("description") = "Pydev proxy";
    proxy.attr("expected_args") = nb::none();
    proxy.attr("allowed_flags") = nb::none();
    proxy.attr("hidden") = true;

    auto spawn = nb::class_<SpawnProcessCommand, CliCommand>(m, "SpawnProcessCommand", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object>(), nb::arg("parent_cli").none(), nb::arg("argv"))
        .def("perform", [](nb::handle self) { return spawn_perform(self); });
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
