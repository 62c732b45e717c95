// The Python face of quillon.tarvine.cli.
#include "tarvine/cli.hpp"

#include "module_names.hpp"
#include "qn/pylib.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "qn/record.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/utils/dataclass_support.hpp"
#include "tarvine/services.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace {

using namespace quillon::tarvine::cli;
namespace rec = qn::record;

// The name that the lazily made `logger` of this module is created under, in the module init at
// the end.
const char *const kCliModule = quillon::modules::tarvine_cli;

// For NAME and description, where a null pointer in the table means that the command class has no
// text of its own to offer. Python then sees the NotImplemented singleton, while a null flag
// becomes None through optional_text.
nb::object text_or_not_implemented(const char *text) {
    return text ? nb::object(nb::str(text)) : nb::borrow(Py_NotImplemented);
}

nb::object optional_text(const char *text) { return text ? nb::object(nb::str(text)) : nb::none(); }

// An unset list and an empty one stay distinct: nullopt gives None, an empty vector gives []. Each
// call builds a new Python list, so changing a class attribute from Python leaves the C++ table as
// it was.
nb::object optional_list(const std::optional<std::vector<std::string>> &items) {
    if (!items) return nb::none();
    nb::list out;
    for (const std::string &i : *items) out.append(nb::str(i.c_str(), i.size()));
    return out;
}

// The command table row as class attributes: every value for the base,
// only those that differ for a command.
std::vector<rec::Member> table_attributes(const CommandSpec &spec, const CommandSpec &base) {
    std::vector<rec::Member> out;
    // Identity, not equality, selects the full set: the base has to be passed as the very same
    // object twice, as bind_commands does. A copy with equal values would count as a command
    // without differences and yield no attributes.
    bool all = &spec == &base;
    // The value is built before the test, so it is simply dropped when nothing differs. Since
    // examples_title passes false for `differs`, it lands on the base class alone and the commands
    // inherit it.
    auto set = [&](const char *name, nb::object value, bool differs) {
        if (all || differs) out.push_back(rec::attribute(name, value));
    };
    set("NAME", text_or_not_implemented(spec.name), spec.name != base.name);
    set("short_flag", optional_text(spec.short_flag), spec.short_flag != base.short_flag);
    set("long_flag", optional_text(spec.long_flag), spec.long_flag != base.long_flag);
    set("description", text_or_not_implemented(spec.description), spec.description != base.description);
    set("expected_args", spec.expected_args ? nb::object(nb::int_(*spec.expected_args)) : nb::none(),
        spec.expected_args != base.expected_args);
    set("allowed_flags", optional_list(spec.allowed_flags), spec.allowed_flags != base.allowed_flags);
    set("hidden", nb::bool_(spec.hidden), spec.hidden != base.hidden);
    set("examples", optional_list(spec.examples), spec.examples != base.examples);
    set("examples_title", nb::str(spec.examples_title), false);
    return out;
}

// Takes the table by value and appends the further members in argument order, so the table's
// attributes come first in the result. This lets a class entry below be written as one expression.
template <typename... Members>
std::vector<rec::Member> with(std::vector<rec::Member> table, Members &&...members) {
    (table.push_back(std::forward<Members>(members)), ...);
    return table;
}

// Used by the property getters for a member that holds no object yet. AttributeError makes
// hasattr() answer False and getattr() take its default, as for a plain Python attribute that was
// not assigned.
[[noreturn]] void raise_unset(const char *name) { qn::raise(PyExc_AttributeError, name); }

// Reads the type name and the fields from the Python object at call time, so a subclass shows its
// own name and later assignments are visible. For the fields program_args and pipe_handle the text
// after the name is like (program_args=['a.py'], pipe_handle=7). An error from reading a field or
// from its repr reaches the caller.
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
    // With init false the field is marked as no constructor argument and gets the list type as its
    // default entry. Both uses below take that form, so a command is constructed from parent_cli
    // and argv only.
    auto words = [](const char *name, bool init) {
        return rec::FieldDef{name, nullptr, {}, init ? nb::object() : rec::list_type(), init};
    };
    const CommandSpec &base = base_spec();
    // Bases are given by class name within this list. A member that CliCommand also has, such as
    // perform in the four commands or validate in RunCommand, is an override; table values equal
    // to the base's are left out and inherited.
    std::vector<rec::ClassDef> family = {
        {.name = "CliCommand",
         .fields = {{"parent_cli"}, {"argv"}, words("flags", false), words("args", false)},
         .members = with(table_attributes(base, base),
                         rec::staticmethod("expected_args_text", [](long count) { return expected_args_text(count); },
                                           nb::arg("count")),
                         rec::staticmethod("unexpected_flag_text",
                                           [](const std::string &f) { return unexpected_flag_text(f); },
                                           nb::arg("flag")),
                         rec::method("check_args", &check_args), rec::method("check_flags", &check_flags),
                         rec::method("validate", &validate), rec::method("print_usage", &print_usage),
                         rec::method("handle_help", &handle_help), rec::method("perform", &perform)),
         .post_init = split_words},
        {.name = "HelpCommand",
         .bases = {"CliCommand"},
         .members = with(table_attributes(help_spec(), base), rec::attribute("info_title", nb::str("INFO")),
                         rec::attribute("commands_title", nb::str("COMMANDS")),
                         rec::method("perform", &help_perform))},
        {.name = "RunCommand",
         .bases = {"CliCommand"},
         .members = with(table_attributes(run_spec(), base),
                         rec::staticmethod("file_missing_text", [](nb::handle p) { return file_missing_text(p); },
                                           nb::arg("path")),
                         rec::staticmethod("module_missing_text", [](nb::handle n) { return module_missing_text(n); },
                                           nb::arg("name")),
                         rec::method("file_exists", &file_exists), rec::method("module_exists", &module_exists),
                         rec::method("validate", &run_validate), rec::method("perform", &run_perform))},
        {.name = "PydevProxyCommand",
         .bases = {"CliCommand"},
         .members = with(table_attributes(proxy_spec(), base), rec::method("perform", &proxy_perform))},
        {.name = "SpawnProcessCommand",
         .bases = {"CliCommand"},
         .members = with(table_attributes(spawn_spec(), base), rec::method("perform", &spawn_perform))},
        {.name = "Cli",
         .members = {rec::staticmethod("invalid_command_text", [](nb::handle w) { return invalid_command_text(w); },
                                       nb::arg("command")),
                     rec::staticmethod("usage_text", [] { return nb::str(usage_text()); }),
                     rec::method("find_command", &find_command, nb::arg("argv")),
                     rec::method("dispatch", &dispatch, nb::arg("argv"))}},
    };
    auto classes = rec::build(m, family);
    // The base is registered with index -1 because it has no place in command_classes; the
    // commands below get their positions there, 0 to 3.
    register_command_class(classes["CliCommand"], base, -1);
    // Parallel to `specs`: entry i of both describes the same command, for example i = 1 pairs
    // RunCommand with run_spec(). A new command needs an entry in `family`, one at the same
    // position in both arrays, and a higher loop bound.
    const char *names[] = {"HelpCommand", "RunCommand", "PydevProxyCommand", "SpawnProcessCommand"};
    const CommandSpec *specs[] = {&help_spec(), &run_spec(), &proxy_spec(), &spawn_spec()};
    nb::list table;
    for (int i = 0; i < 4; ++i) {
        register_command_class(classes[names[i]], *specs[i], i);
        table.append(classes[names[i]]);
    }
    nb::object cli = classes["Cli"];
    // Set after the build because the list holds the finished class objects. Its order is that of
    // `names`, and so matches the registered indexes.
    cli.attr("command_classes") = table;
    register_cli_class(cli);
}

// A target with a path and a module name; `target_module` is its argument
// (nb::arg, or nb::arg_v with a default).
template <typename T, typename Arg>
void bind_named_target(nb::module_ &m, const char *name, Arg target_module) {
    // T's constructor computes argv from its arguments, and assigning path or target_module later
    // does not compute it again. Code that changes the path of a ModuleTarget must also set argv
    // if the program is to see the new first word.
    quillon::tarvine::services::bind_own<T, RunTarget>(m, name, nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object, std::string>(), nb::arg("program_args").none(),
             nb::arg("path").none(), target_module)
        .def_rw("path", &T::path)
        .def_rw("target_module", &T::target_module)
        .def("__repr__", [](nb::handle self) {
            return target_repr(self, {"program_args", "path", "target_module"});
        });
}

// The order of the bindings matters: nanobind has to know a base class before a class derived from
// it, so RunTarget comes first and FileTarget precedes ScriptTarget.
void bind_targets(nb::module_ &m) {
    // log_fields and exec_code are bound on this class only, so a kind's own C++ version is
    // reached from Python through virtual dispatch. create_main_module needs no instance state;
    // the wrapper drops self so that it can still be called on a target.
    quillon::tarvine::services::bind_own<RunTarget>(m, "RunTarget", nb::dynamic_attr())
        .def(nb::init<nb::object>(), nb::arg("program_args").none())
        .def_rw("program_args", &RunTarget::program_args)
        .def_rw("argv", &RunTarget::argv)
        .def("log_fields", &RunTarget::log_fields)
        .def("create_main_module", [](nb::handle, nb::handle module) { RunTarget::create_main_module(module); },
             nb::arg("module"))
        .def("exec_code", &RunTarget::exec_code)
        .def("__repr__", [](nb::handle self) { return target_repr(self, {"program_args"}); });

    // The default makes this argument another nanobind type than the plain nb::arg of the next
    // call, which is why bind_named_target has a template parameter for it.
    bind_named_target<FileTarget>(m, "FileTarget", nb::arg("target_module") = "__main__");
    // No default here, because exec_code derives the running name from it: "pkg.tool" with a path
    // ending in __main__.py runs as "pkg.tool.__main__", with "pkg.tool" imported first.
    bind_named_target<ModuleTarget>(m, "ModuleTarget", nb::arg("target_module"));

    // Only the constructor is new; the attributes and the repr come from FileTarget. It puts the
    // path found in place of the first word: ['tool', '-x'] with /bin/tool gives argv
    // ['/bin/tool', '-x'], a new list, whereas FileTarget shares program_args itself.
    quillon::tarvine::services::bind_own<ScriptTarget, FileTarget>(m, "ScriptTarget", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object, std::string>(), nb::arg("program_args").none(),
             nb::arg("path").none(), nb::arg("target_module") = "__main__");

    // The parent handle comes before the pipe handle, as in the words of the spawn command. Both
    // are plain integers, so swapped arguments raise no error here; exec_code later passes them to
    // spawn_main in the other order.
    quillon::tarvine::services::bind_own<SpawnTarget, RunTarget>(m, "SpawnTarget", nb::dynamic_attr())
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
    // Constructing an App already acts on the process: it sets sys.argv, may start the test
    // harness and creates the Core. The gc slots name the two members that hold Python objects, so
    // that the garbage collector can find cycles through them; a further such member belongs in
    // that list.
    quillon::tarvine::services::bind_own<App>(m, "App", nb::dynamic_attr(), qn::gc_slots<App, &App::target, &App::core>())
        .def(nb::init<nb::object>(), nb::arg("target").none())
        .def_rw("target", &App::target)
        .def_prop_rw("core",
            [](App &a) -> nb::object {
                if (!a.core.is_valid()) raise_unset("core");
                return a.core;
            },
            [](App &a, nb::object v) { a.core = std::move(v); })
        .def("launch", &App::launch);

    // Bound before Launcher, which names it as its base. spawn raises NotImplementedError, and
    // Launcher does not bind a replacement.
    quillon::tarvine::services::bind_own<ProcessSpawner>(m, "ProcessSpawner", nb::dynamic_attr())
        .def(nb::init<nb::object>(), nb::arg("command").none())
        .def_rw("command", &ProcessSpawner::command)
        .def("spawn", [](nb::handle) -> nb::object { qn::raise(PyExc_NotImplementedError, "spawn"); });

    // process() or handle() has to run before launch(), since they store the target that launch()
    // passes on; assigning `target` from Python serves as well. handle() lets a user message error
    // out, while process() prints it and exits with code 1.
    quillon::tarvine::services::bind_own<Launcher, ProcessSpawner>(m, "Launcher", nb::dynamic_attr())
        .def(nb::init<nb::object>(), nb::arg("command").none())
        .def_prop_rw("target",
            [](Launcher &l) -> nb::object {
                // The member is empty until handle() has chosen a target, and an empty nb::object
                // is a null pointer that must not be returned to Python as a value.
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
    // find_spec takes self as a handle because the C++ method needs both the watch and the Python
    // object that wraps it. The defaults follow the import system's finder protocol, where path
    // and target may be left out. No constructor is bound, so Python code cannot create instances
    // of these classes.
    nb::class_<DebuggerWatch>(m, "_DebuggerWatch")
        .def("find_spec",
             [](nb::handle self, nb::handle name, nb::handle path, nb::handle target) {
                 return nb::cast<DebuggerWatch &>(self).find_spec(self, name, path, target);
             },
             nb::arg("name").none(), nb::arg("path").none() = nb::none(), nb::arg("target").none() = nb::none());
    nb::class_<DataclassesWatch>(m, "_DataclassesWatch")
        .def("find_spec",
             [](nb::handle self, nb::handle name, nb::handle path, nb::handle target) {
                 return nb::cast<DataclassesWatch &>(self).find_spec(self, name, path, target);
             },
             nb::arg("name").none(), nb::arg("path").none() = nb::none(), nb::arg("target").none() = nb::none());
    // The two methods of the import system's loader protocol: create_module is called with the
    // spec first, then exec_module with the module to fill.
    nb::class_<PatchingLoader>(m, "_PatchingLoader")
        .def("create_module", &PatchingLoader::create_module, nb::arg("spec"))
        .def("exec_module", &PatchingLoader::exec_module, nb::arg("module"));
}

} // namespace

QUILLON_MODULE_INIT(tarvine, cli) {
    // What the command line uses is imported where first needed: importing
    // the package must stay cheap.
    qn::set_all(m, {"start", "Cli", "CliCommand", "RunCommand", "HelpCommand", "PydevProxyCommand"});
    qn::mark_runtime(m);
    qn::lazy_globals(m, {{"logger", [] { return quillon::tarvine::log_manager::create(kCliModule); }}});
    qn::add_constant(m, "PYDEVD_ALIAS", nb::str("pydevd_vd"));

    // These four calls do not depend on each other: App and Launcher take their target as a plain
    // object, so no signature needs the target classes. The order that counts, base before
    // derived, is kept inside each function.
    bind_debugger(m);
    bind_targets(m);
    bind_launch(m);
    bind_commands(m);
    m.def("start", [](nb::handle argv) { start(argv); }, nb::arg("argv"));
    // The build flag that asks for the runtime's frozen-dataclass guard is
    // set in this build.
    patch_dataclasses_when_loaded();
}
