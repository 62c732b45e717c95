// The launcher turns the words of `run` into a run target; the application
// object sets the program's argv, starts the test harness and creates the Core.
#include "tarvine/cli/cli.hpp"

#include "qn/errors.hpp"
#include "qn/module.hpp"
#include "qn/pyattr.hpp"

#include <string>

namespace quillon::cli {

namespace {

using namespace detail;

// Looks the name up again at each call and keeps nothing, so the launcher gets whatever the Python
// module holds under that name at that moment.
nb::object cli_attr(const char *name) { return qn::attr_at_use("quillon.tarvine.cli", name); }

// Reading a property that was not set yet behaves like a missing Python attribute: hasattr gives
// False and getattr with a default gives the default.
[[noreturn]] void raise_unset(const char *name) {
    PyErr_SetString(PyExc_AttributeError, name);
    throw nb::python_error();
}

// -u: the environment reaches the processes the program starts; the
// program's own streams were made before, so they are made again the way the
// interpreter makes them under -u: over the raw file, writing through.
nb::object unbuffered_copy(nb::handle stream) {
    nb::object fileno = nb::getattr(stream, "fileno", nb::none());
    if (fileno.is_none()) return nb::object();
    nb::object fd;
    try {
        fd = fileno();
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        return nb::object(); // not backed by a file
    }
    // Text still held by the old wrapper has to go out first, or it would appear after what the
    // new wrapper writes to the same descriptor.
    stream.attr("flush")();
    nb::module_ io = qn::import("io");
    // The old stream still uses this descriptor, so the new file object must not close it when it
    // is itself closed or collected.
    nb::object raw = io.attr("FileIO")(fd, "w", nb::arg("closefd") = false);
    // No buffered layer sits between text and raw file, and write_through keeps the text layer
    // from holding anything back. The newline setting writes line ends untranslated.
    return io.attr("TextIOWrapper")(raw, nb::arg("encoding") = stream.attr("encoding"),
                                    nb::arg("errors") = stream.attr("errors"), nb::arg("newline") = "\n",
                                    nb::arg("line_buffering") = stream.attr("line_buffering"),
                                    nb::arg("write_through") = true);
}

void make_unbuffered() {
    nb::object environ = qn::attr_at_use("os", "environ");
    environ["PYTHONUNBUFFERED"] = "1";
    nb::module_ sys = qn::import("sys");
    for (const char *name : {"stdout", "stderr"}) {
        nb::object stream = nb::getattr(sys, name, nb::none());
        // The interpreter sets a stream to None when it has no usable descriptor, as in a windowed
        // process without a console.
        if (stream.is_none()) continue;
        nb::object copy = unbuffered_copy(stream);
        if (!copy.is_valid()) continue;
        std::string original = std::string("__") + name + "__";
        // The saved original, __stdout__ for stdout, is replaced only if it is the very same
        // object. If something had already redirected sys.stdout, the original stays untouched.
        if (nb::getattr(sys, original.c_str(), nb::none()).is(stream)) sys.attr(original.c_str()) = copy;
        sys.attr(name) = copy;
    }
}

// Works out which file `-m` will run. The name must have been validated already, so a missing spec
// is an internal error and not a message for the user.
nb::object module_target(nb::handle self, nb::handle argv, nb::handle module_arg) {
    nb::object spec = find_module_spec(module_arg);
    if (spec.is_none()) {
        PyErr_SetString(PyExc_AssertionError, "module spec expected after validation");
        throw nb::python_error();
    }
    nb::object origin = spec.attr("origin");
    nb::object path;
    if (!origin.is_none() && !origin.equal(nb::str("namespace"))) {
        path = qn::call_at_use("pathlib", "Path", origin);
    } else {
        // A namespace package has no file of its own. The __init__.py built here need not exist;
        // it leads the next step to a __main__.py in the same folder: /src/pkg gives
        // /src/pkg/__init__.py, then /src/pkg/__main__.py if that exists. Only the first location
        // is looked at.
        nb::object locations = spec.attr("submodule_search_locations");
        nb::object first = nb::iter(locations).attr("__next__")();
        path = qn::call_at_use("pathlib", "Path", first).attr("joinpath")("__init__.py");
    }
    // Running a package means running its __main__.py; without one the path stays on __init__.py.
    if (nb::borrow(path.attr("name")).equal(nb::str("__init__.py"))) {
        nb::object candidate = path.attr("parent").attr("joinpath")("__main__.py");
        if (truthy(candidate.attr("exists")())) path = candidate;
    }
    return cli_attr("ModuleTarget")(nb::arg("target_module") = module_arg,
                                    nb::arg("program_args") = argv, nb::arg("path") = path);
}

nb::object script_target(nb::handle self, nb::handle argv, nb::handle script_name) {
    if (truthy(nb::borrow(script_name).attr("endswith")(".exe"))) {
        // Raised as a user message, which process() prints before it exits with status 1.
        nb::object error = qn::call_at_use("quillon.tarvine.errors", "UserMessageError",
                                           nb::arg("user_msg") = catalogue_text("exe_script"));
        qn::raise_object(error);
    }
    // Executable regular files only, as the shell finds commands; no PATH at
    // all is an empty search path.
    nb::object search = qn::attr_at_use("os", "environ").attr("get")("PATH", "");
    nb::object found = qn::call_at_use("shutil", "which", script_name, nb::arg("path") = search);
    if (found.is_none()) return nb::none();
    nb::object path = qn::call_at_use("pathlib", "Path", found);
    return cli_attr("ScriptTarget")(nb::arg("program_args") = argv, nb::arg("path") = path);
}

// Chooses the target from the flags and the first word, which must exist: nothing here checks for
// an empty list. With no `-m`, `app.py -x` gives a FileTarget, while `pytest -q` is searched for
// on PATH.
void handle(nb::handle self) {
    Launcher &l = nb::cast<Launcher &>(self);
    CliCommand &cmd = nb::cast<CliCommand &>(l.command);
    nb::list flags = cmd.flags;
    nb::list args = cmd.args;
    if (contains(flags, "-u")) make_unbuffered();
    if (contains(flags, "-m")) {
        // Called through the Python object, so an override in a subclass takes effect. The list
        // still starts with the module name, which ModuleTarget replaces by the path in argv.
        l.target = self.attr("module_target")(args, nb::arg("module_arg") = args[0]);
        return;
    }
    nb::object word = args[0];
    // The suffix alone decides; whether the file exists is not checked at this point.
    if (truthy(word.attr("endswith")(".py"))) {
        l.target = cli_attr("FileTarget")(args, qn::call_at_use("pathlib", "Path", word));
        return;
    }
    nb::object found = self.attr("script_target")(args, word);
    if (found.is_none()) {
        print_message(catalogue_text("no_run_target"));
        exit_process(1);
        // Keeps None from being stored as the target should exit_process come back.
        return;
    }
    l.target = found;
}

void process(nb::handle self) {
    try {
        self.attr("handle")();
    } catch (nb::python_error &e) {
        nb::object kind = qn::attr_at_use("quillon.tarvine.errors", "UserMessageError");
        // Only user messages become a printed line and status 1; other errors go on to the caller
        // with their traceback.
        if (!e.matches(kind)) throw;
        print_message(nb::borrow(e.value()).attr("user_msg"));
        exit_process(1);
    }
}

void launch(nb::handle self) {
    // Read before the guard is entered, so launching without a target raises AttributeError
    // outside it. Building the App, and with it the Core, happens inside.
    nb::object target = self.attr("target");
    run_in_context(critical_error_guard(), [&] {
        cli_attr("App")(nb::arg("target") = target).attr("launch")();
    });
}

} // namespace

App::App(nb::object target_) : target(std::move(target_)) {
    nb::module_ sys = qn::import("sys");
    sys.attr("argv") = target.attr("argv"); // the target's list itself
    nb::object env = qn::attr_at_use("quillon.lib.environ", "env");
    // A child process skips the harness and goes straight on to the Core.
    if (!truthy(env.attr("sub_process")))
        qn::attr_at_use("quillon.tarvine.test_harness", "test_harness").attr("launch")();
    // First import of the Core's module: it loads the user configuration,
    // which must see the program's argv.
    nb::object core_class = qn::attr_at_use("quillon.tarvine.core", "Core");
    // The working directory at this moment becomes the root; absolute() does not resolve symbolic
    // links.
    nb::object root = qn::call_at_use("pathlib", "Path", ".").attr("absolute")();
    core = core_class(root, nb::arg("target") = target);
}

void bind_launch(nb::module_ &m) {
    nb::class_<App>(m, "App", nb::dynamic_attr())
        .def(nb::init<nb::object>(), nb::arg("target").none())
        .def_rw("target", &App::target)
        .def_prop_rw("core",
            [](App &a) -> nb::object {
                if (!a.core.is_valid()) raise_unset("core");
                return a.core;
            },
            [](App &a, nb::object v) { a.core = std::move(v); })
        .def("launch", [](App &a) {
            // If setup raises, launch is not reached.
            a.core.attr("setup")();
            a.core.attr("launch")();
        });

    // Base that only holds the command. Its spawn raises, and Launcher inherits that because it
    // defines no spawn of its own.
    nb::class_<ProcessSpawner>(m, "ProcessSpawner", nb::dynamic_attr())
        .def(nb::init<nb::object>(), nb::arg("command").none())
        .def_rw("command", &ProcessSpawner::command)
        .def("spawn", [](nb::handle) {
            PyErr_SetString(PyExc_NotImplementedError, "spawn");
            throw nb::python_error();
        });

    // process() or handle() has to run before launch(), since they set the target. The methods
    // take the Python object and not the C++ one, so that calls between them go through attribute
    // lookup and respect subclasses.
    nb::class_<Launcher, ProcessSpawner>(m, "Launcher", nb::dynamic_attr())
        .def(nb::init<nb::object>(), nb::arg("command").none())
        .def_prop_rw("target",
            [](Launcher &l) -> nb::object {
                if (!l.target.is_valid()) raise_unset("target");
                return l.target;
            },
            [](Launcher &l, nb::object v) { l.target = std::move(v); })
        .def("process", [](nb::handle self) { process(self); })
        .def("handle", [](nb::handle self) { handle(self); })
        .def("module_target", &module_target, nb::arg("argv").none(), nb::arg("module_arg").none())
        .def("script_target", &script_target, nb::arg("argv").none(), nb::arg("script_name").none())
        .def("launch", [](nb::handle self) { launch(self); });
}

} // namespace quillon::cli
