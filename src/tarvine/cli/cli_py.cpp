// The Python face of quillon.tarvine.cli.
#include "tarvine/cli/cli.hpp"

#include "qn/errors.hpp"
#include "qn/module.hpp"
#include "tarvine/diagnostics/log_manager.hpp"
#include "tarvine/utils/dataclass_support.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace {

using namespace quillon::tarvine::cli::cli;

// A null text becomes the NotImplemented object, which marks a value that a command has to supply.
// For optional values a null is a valid answer, and optional_text gives None there.
nb::object text_or_not_implemented(const char *text) {
    return text ? nb::object(nb::str(text)) : nb::borrow(Py_NotImplemented);
}

nb::object optional_text(const char *text) { return text ? nb::object(nb::str(text)) : nb::none(); }

// Keeps "no list" and "empty list" apart, since check_flags treats them in opposite ways: None
// stands for every flag being accepted, [] for none.
nb::object optional_list(const std::optional<std::vector<std::string>> &items) {
    if (!items) return nb::none();
    nb::list out;
    for (const std::string &i : *items) out.append(nb::str(i.c_str(), i.size()));
    return out;
}

// The command table row as the class's attributes.
template <typename Class>
void publish(Class &cls, const CommandSpec &spec, const CommandSpec &base) {
    // An attribute equal to the base's is left out, and Python's lookup then finds it on
    // CliCommand. The value is built even if it is not stored, so each value expression must cope
    // with an empty row.
    auto set = [&](const char *name, nb::object value, bool differs) {
        if (differs) cls.attr(name) = value;
    };
    // Identity, not equality, marks the call for the base class, which has to set every attribute.
    // Names and descriptions are compared as pointers too: equal texts at different addresses
    // count as different and are merely stored again. For run, allowed_flags is set on the class
    // while hidden is inherited. These attributes are copies; check_args and check_flags read the
    // C++ row, so assigning to them from Python does not change validation.
    bool all = &spec == &base;
    set("NAME", text_or_not_implemented(spec.name), all || spec.name != base.name);
    set("short_flag", optional_text(spec.short_flag), all || spec.short_flag != base.short_flag);
    set("long_flag", optional_text(spec.long_flag), all || spec.long_flag != base.long_flag);
    set("description", text_or_not_implemented(spec.description), all || spec.description != base.description);
    set("expected_args", spec.expected_args ? nb::object(nb::int_(*spec.expected_args)) : nb::none(),
        all || spec.expected_args != base.expected_args);
    set("allowed_flags", optional_list(spec.allowed_flags), all || spec.allowed_flags != base.allowed_flags);
    set("hidden", nb::bool_(spec.hidden), all || spec.hidden != base.hidden);
    set("examples", optional_list(spec.examples), all || spec.examples != base.examples);
    set("examples_title", nb::str(spec.examples_title), all);
}

// AttributeError makes an unset member look absent to Python, so hasattr() answers False instead
// of failing.
[[noreturn]] void raise_unset(const char *name) { qn::raise(PyExc_AttributeError, name); }

// Reads the fields through Python attributes, so it shows current values, and takes the name from
// the object's real type, so derived classes are named correctly. The fields of a file target come
// out as (program_args=['-v'], path='a.py', target_module='__main__').
nb::str target_repr(nb::handle self, std::initializer_list<const char *> fields) {
    std::string out = nb::str(nb::type_name(self.type())).c_str();
    out += "(";
    bool first = true;
    for (const char *f : fields) {
        if (!first) out += ", ";
        first = false;
        out += f;
        out += "=";
        out += nb::str(nb::repr(self.attr(f))).c_str();
    }
    out += ")";
    return nb::str(out.c_str());
}

void bind_commands(nb::module_ &m) {
    // The base has to be registered before the command classes, because nanobind looks it up when
    // a derived class is bound. dynamic_attr gives instances a __dict__, so Python code may add
    // attributes. flags has no setter, while args can be replaced, and check_args then counts the
    // new list.
    auto base = nb::class_<CliCommand>(m, "CliCommand", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object>(), nb::arg("parent_cli").none(), nb::arg("argv"))
        .def_rw("parent_cli", &CliCommand::parent_cli)
        .def_rw("argv", &CliCommand::argv)
        .def_prop_ro("flags", [](CliCommand &c) { return c.flags; })
        .def_rw("args", &CliCommand::args)
        .def_static("expected_args_text", [](long count) { return expected_args_text(count); }, nb::arg("count"))
        .def_static("unexpected_flag_text", [](const std::string &flag) { return unexpected_flag_text(flag); },
                    nb::arg("flag"))
        .def("check_args", &CliCommand::check_args)
        .def("check_flags", &CliCommand::check_flags)
        .def("validate", &CliCommand::validate)
        .def("print_usage", &CliCommand::print_usage)
        .def("handle_help", &CliCommand::handle_help)
        .def("perform", &CliCommand::perform);
    // Passing the same row twice is what makes publish set the full list of attributes.
    publish(base, base_spec(), base_spec());

    auto help = nb::class_<HelpCommand, CliCommand>(m, "HelpCommand", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object>(), nb::arg("parent_cli").none(), nb::arg("argv"));
    publish(help, help_spec(), base_spec());
    // HelpCommand::perform prints its own literals, so these two titles must be kept in step with
    // it by hand, and changing them from Python does not alter the output.
    help.attr("info_title") = "INFO";
    help.attr("commands_title") = "COMMANDS";

    // The two text helpers are static, so the exact messages can be had without building a
    // command. file_exists and module_exists read args[0] and therefore need a command with at
    // least one word.
    auto run = nb::class_<RunCommand, CliCommand>(m, "RunCommand", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object>(), nb::arg("parent_cli").none(), nb::arg("argv"))
        .def_static("file_missing_text", [](nb::handle path) { return file_missing_text(path); }, nb::arg("path"))
        .def_static("module_missing_text", [](nb::handle name) { return module_missing_text(name); },
                    nb::arg("name"))
        .def("file_exists", &RunCommand::file_exists)
        .def("module_exists", &RunCommand::module_exists);
    publish(run, run_spec(), base_spec());

    // Adds no methods: the class differs from the base in its row and in what its C++ side
    // overrides.
    auto proxy = nb::class_<PydevProxyCommand, CliCommand>(m, "PydevProxyCommand", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object>(), nb::arg("parent_cli").none(), nb::arg("argv"));
    publish(proxy, proxy_spec(), base_spec());

    auto spawn = nb::class_<SpawnProcessCommand, CliCommand>(m, "SpawnProcessCommand", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object>(), nb::arg("parent_cli").none(), nb::arg("argv"));
    publish(spawn, spawn_spec(), base_spec());

    // find_command and dispatch take self as a Python handle, not as a Cli reference, because that
    // object is stored in the new command as parent_cli.
    auto cli = nb::class_<Cli>(m, "Cli")
        .def(nb::init<>())
        .def_static("invalid_command_text", [](nb::handle word) { return invalid_command_text(word); },
                    nb::arg("command"))
        .def_static("usage_text", [] { return nb::str(usage_text()); })
        .def("find_command", [](nb::handle self, nb::handle argv) { return Cli::find_command(self, argv); },
             nb::arg("argv"))
        .def("dispatch", [](nb::handle self, nb::handle argv) { return Cli::dispatch(self, argv); },
             nb::arg("argv"));
    nb::list classes;
    // Same order as the C++ command table. The dispatcher searches that table and not this list,
    // so editing the list from Python does not add or remove a command.
    for (nb::handle cls : {nb::handle(help), nb::handle(run), nb::handle(proxy), nb::handle(spawn)})
        classes.append(cls);
    cli.attr("command_classes") = classes;
}

// A target with a path and a module name; `target_module` is its argument
// (nb::arg, or nb::arg_v with a default).
template <typename T, typename Arg>
void bind_named_target(nb::module_ &m, const char *name, Arg target_module) {
    // The constructor takes target_module as a string, so None is refused there, while
    // program_args and path may be None. RunTarget must already be registered when this runs.
    nb::class_<T, RunTarget>(m, name, nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object, std::string>(), nb::arg("program_args").none(),
             nb::arg("path").none(), target_module)
        .def_rw("path", &T::path)
        .def_rw("target_module", &T::target_module)
        .def("__repr__", [](nb::handle self) {
            // The names must match the attributes bound above, since the text is built by looking
            // them up on the object.
            return target_repr(self, {"program_args", "path", "target_module"});
        });
}

void bind_targets(nb::module_ &m) {
    // Bound first, as the other targets name it as their base. argv is no constructor argument; it
    // starts as None and is assigned later. create_main_module ignores the instance, because the
    // C++ function is static.
    nb::class_<RunTarget>(m, "RunTarget", nb::dynamic_attr())
        .def(nb::init<nb::object>(), nb::arg("program_args").none())
        .def_rw("program_args", &RunTarget::program_args)
        .def_rw("argv", &RunTarget::argv)
        .def("log_fields", &RunTarget::log_fields)
        .def("create_main_module", [](nb::handle, nb::handle module) { RunTarget::create_main_module(module); },
             nb::arg("module"))
        .def("exec_code", &RunTarget::exec_code)
        .def("__repr__", [](nb::handle self) { return target_repr(self, {"program_args"}); });

    // A file runs as "__main__" unless told otherwise. A module target has no such default, so its
    // name must be given.
    bind_named_target<FileTarget>(m, "FileTarget", nb::arg("target_module") = "__main__");
    bind_named_target<ModuleTarget>(m, "ModuleTarget", nb::arg("target_module"));

    // Has to follow FileTarget, its base. The fields and __repr__ are inherited, and the printed
    // name is still that of ScriptTarget because target_repr asks the object for its type.
    nb::class_<ScriptTarget, FileTarget>(m, "ScriptTarget", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object, std::string>(), nb::arg("program_args").none(),
             nb::arg("path").none(), nb::arg("target_module") = "__main__");

    // Both handles arrive as plain integers and have no default, so a call that leaves one out
    // fails with a TypeError.
    nb::class_<SpawnTarget, RunTarget>(m, "SpawnTarget", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object, long, long>(), nb::arg("program_args").none(),
             nb::arg("path").none(), nb::arg("parent_handle"), nb::arg("pipe_handle"))
        .def_rw("path", &SpawnTarget::path)
        .def_rw("parent_handle", &SpawnTarget::parent_handle)
        .def_rw("pipe_handle", &SpawnTarget::pipe_handle)
        .def("__repr__", [](nb::handle self) {
            return target_repr(self, {"program_args", "path", "parent_handle", "pipe_handle"});
        });
}

void bind_launch(nb::module_ &m) {
    nb::class_<App>(m, "App", nb::dynamic_attr())
        .def(nb::init<nb::object>(), nb::arg("target").none())
        .def_rw("target", &App::target)
        .def_prop_rw("core",
            [](App &a) -> nb::object {
                // core is null until something assigns it, and a null object cannot be returned to
                // Python as a value, hence the check before the return.
                if (!a.core.is_valid()) raise_unset("core");
                return a.core;
            },
            [](App &a, nb::object v) { a.core = std::move(v); })
        .def("launch", &App::launch);

    // Calling spawn on this class raises NotImplementedError. Launcher binds no spawn of its own,
    // so the same happens there unless a Python subclass supplies one.
    nb::class_<ProcessSpawner>(m, "ProcessSpawner", nb::dynamic_attr())
        .def(nb::init<nb::object>(), nb::arg("command").none())
        .def_rw("command", &ProcessSpawner::command)
        .def("spawn", [](nb::handle) -> nb::object { qn::raise(PyExc_NotImplementedError, "spawn"); });

    // Must come after ProcessSpawner, its base. command may be None, which is also what
    // RunCommand::perform passes when the command has no Python object.
    nb::class_<Launcher, ProcessSpawner>(m, "Launcher", nb::dynamic_attr())
        .def(nb::init<nb::object>(), nb::arg("command").none())
        .def_prop_rw("target",
            [](Launcher &l) -> nb::object {
                // Same guard as for App.core: reading target too early gives an AttributeError,
                // not a null object.
                if (!l.target.is_valid()) raise_unset("target");
                return l.target;
            },
            [](Launcher &l, nb::object v) { l.target = std::move(v); })
        .def("process", &Launcher::process)
        .def("handle", &Launcher::handle)
        .def("module_target", &Launcher::module_target, nb::arg("argv").none(), nb::arg("module_arg").none())
        .def("script_target", &Launcher::script_target, nb::arg("argv").none(), nb::arg("script_name").none())
        .def("launch", &Launcher::launch);
}

void bind_debugger(nb::module_ &m) {
    m.def("patch_debugger", &patch_debugger);
    m.def("patch_pydev_monkey", &patch_pydev_monkey);
    m.def("patch_pydevd_tracing", &patch_pydevd_tracing);
    // find_spec has the signature of an import finder, with path and target optional. It passes on
    // the Python object as well as the C++ one. No constructor is bound, so Python code cannot
    // create a watch; instances have to come from C++.
    nb::class_<DebuggerWatch>(m, "_DebuggerWatch")
        .def("find_spec",
             [](nb::handle self, nb::handle name, nb::handle path, nb::handle target) {
                 return nb::cast<DebuggerWatch &>(self).find_spec(self, name, path, target);
             },
             nb::arg("name").none(), nb::arg("path").none() = nb::none(), nb::arg("target").none() = nb::none());
    // create_module and exec_module are the two calls the import system makes on a loader, in this
    // order. This class cannot be constructed from Python either.
    nb::class_<PatchingLoader>(m, "_PatchingLoader")
        .def("create_module", &PatchingLoader::create_module, nb::arg("spec"))
        .def("exec_module", &PatchingLoader::exec_module, nb::arg("module"));
}

} // namespace

QUILLON_MODULE_INIT(tarvine, cli) {
    // The modules are imported for the sake of being loaded, and the results are dropped. This
    // comes first because the steps below build on them, the creation of the logger for one.
    for (const char *name : {"quillon.tarvine.utils.platform_info", "quillon.tarvine.utils.common",
                             "quillon.tarvine.utils.console", "quillon.tarvine.consts",
                             "quillon.tarvine.errors", "quillon.tarvine.log_manager",
                             "quillon.tarvine.sanitizing", "quillon.tarvine.__version__",
                             "quillon.tarvine.test_harness", "quillon.lib.environ"})
        qn::import(name);
    // start and the classes do not exist yet at this point; they are added before the
    // initialisation ends, which is early enough for a star import. The targets, the launcher and
    // SpawnProcessCommand are bound as well but are not in this list.
    qn::set_all(m, {"start", "Cli", "CliCommand", "RunCommand", "HelpCommand", "PydevProxyCommand"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::diagnostics::log_manager::create("quillon.tarvine.cli");
    m.attr("PYDEVD_ALIAS") = "pydevd_vd";
    // The build flag that asks for the runtime's frozen-dataclass guard is
    // set in this build.
    quillon::utils::dataclass_support::patch_frozen_setattr();

    bind_debugger(m);
    bind_targets(m);
    bind_launch(m);
    bind_commands(m);
    // Errors thrown by start reach the Python caller, including the SystemExit with which a
    // command ends the program.
    m.def("start", [](nb::handle argv) { start(argv); }, nb::arg("argv"));
}
