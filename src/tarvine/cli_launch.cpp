// The launcher turns the words of `run` into a run target; the application
// object sets the program's argv, starts the test harness and creates the
// Core. The two hidden commands start the program from the IDE's debugger
// launcher and in a spawned multiprocessing child.
#include "tarvine/cli.hpp"

#include "qn/pylib.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/record.hpp"
#include "qn/values.hpp"
#include "seams.hpp"
#include "tarvine/core.hpp"
#include "tarvine/debugger_patches.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/consts.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/console.hpp"
#include "tarvine/utils/path.hpp"

#include <cstring>
#include <string>

namespace quillon::tarvine::cli {

namespace console = utils::console;

namespace {

// The text before the first ':' of `word` (str.partition(":")[0]).
nb::str module_part(nb::handle word) {
    nb::str text(word);
    Py_ssize_t at = PyUnicode_FindChar(text.ptr(), ':', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (at == -2) throw nb::python_error();
    if (at < 0) return text;
    return nb::borrow<nb::str>(qn::checked_new(PyUnicode_Substring(text.ptr(), 0, at)));
}

[[noreturn]] void exit_with(int code) { utils::common::exit_process(nb::int_(code)); }

nb::object path_of(nb::handle text) { return qn::make_path(text); }

// The folder of the target's file, absolute; "/" when it has none.
nb::object program_folder(nb::handle target) {
    nb::object path = nb::getattr(target, "path", nb::none());
    if (path.is_none() || !qn::os_path::isabs(nb::str(path))) return path_of(nb::str("/"));
    return path_of(qn::os_path::dirname(nb::str(path)));
}

} // namespace

nb::object working_folder() {
    static bool told = false;
    try {
        return utils::path::working_folder();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        nb::object error = qn::take_exception(e);
        if (!told) {
            told = true;
            nb::object code = nb::getattr(error, "errno", nb::int_(0));
            nb::str reason(std::strerror(PyLong_Check(code.ptr()) ? static_cast<int>(PyLong_AsLong(code.ptr())) : 0));
            console::print_message(nb::str("quillon: cannot use the working folder ({}); running without the user "
                                           "configuration and without watching it.")
                                       .format(reason));
        }
        return nb::none();
    }
}

namespace {

bool text_ends_with(nb::handle word, const char *suffix) {
    Py_ssize_t r = PyUnicode_Tailmatch(nb::str(word).ptr(), nb::str(suffix).ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw nb::python_error();
    return r == 1;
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
    qn::io::flush(stream);
    nb::module_ io = qn::import("io");
    nb::object raw = io.attr("FileIO")(fd, "w", nb::arg("closefd") = false);
    return io.attr("TextIOWrapper")(raw, nb::arg("encoding") = stream.attr("encoding"),
                                    nb::arg("errors") = stream.attr("errors"), nb::arg("newline") = "\n",
                                    nb::arg("line_buffering") = stream.attr("line_buffering"),
                                    nb::arg("write_through") = true);
}

void make_unbuffered() {
    qn::import("os").attr("environ")["PYTHONUNBUFFERED"] = "1";
    nb::module_ sys = qn::import("sys");
    for (const char *name : {"stdout", "stderr"}) {
        nb::object stream = nb::getattr(sys, name, nb::none());
        if (stream.is_none()) continue;
        nb::object copy = unbuffered_copy(stream);
        if (!copy.is_valid()) continue;
        std::string original = std::string("__") + name + "__";
        if (nb::getattr(sys, original.c_str(), nb::none()).is(stream) && PySys_SetObject(original.c_str(), copy.ptr()) < 0)
            throw nb::python_error();
        if (PySys_SetObject(name, copy.ptr()) < 0) throw nb::python_error();
    }
}

} // namespace

// ---- Launcher

nb::object Launcher::module_target(nb::handle argv, nb::handle module_arg) {
    nb::object spec = find_module_spec(module_arg);
    if (spec.is_none()) {
        PyErr_SetString(PyExc_AssertionError, "module spec expected after validation");
        throw nb::python_error();
    }
    nb::object origin = spec.attr("origin");
    nb::object path;
    if (!origin.is_none() && !origin.equal(nb::str("namespace"))) {
        path = path_of(origin);
    } else {
        nb::iterator locations = nb::iter(spec.attr("submodule_search_locations"));
        PyObject *next = PyIter_Next(locations.ptr()); // new reference
        if (!next) {
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
            throw nb::python_error();
        }
        nb::object first = nb::steal(next);
        path = path_of(qn::os_path::join(nb::str(path_of(first)), nb::str("__init__.py")));
    }
    // Path's own normal form: its name is the text's last part, its parent
    // the text before it ("" for a bare name, which joins as the name alone).
    nb::str text(path);
    if (qn::os_path::basename(text).equal(nb::str("__init__.py"))) {
        nb::object candidate = path_of(qn::os_path::join(qn::os_path::dirname(text), nb::str("__main__.py")));
        if (utils::path::exists(candidate)) path = candidate;
    }
    return make_target<ModuleTarget>(nb::borrow(argv), path, std::string(nb::str(module_arg).c_str()));
}

nb::object Launcher::script_target(nb::handle argv, nb::handle script_name) {
    if (text_ends_with(script_name, ".exe")) {
        nb::object error = nb::borrow(errors::user_message_error())(
            nb::arg("user_msg") = catalogue_text("exe_script"));
        qn::raise_object(error);
    }
    // Executable regular files only, as the shell finds commands; no PATH at
    // all is an empty search path.
    nb::object search = qn::import("os").attr("environ").attr("get")("PATH", "");
    nb::object found = qn::import("shutil").attr("which")(script_name, nb::arg("path") = search);
    if (found.is_none()) return nb::none();
    return make_target<ScriptTarget>(nb::borrow(argv), path_of(found));
}

void Launcher::handle() {
    nb::list args = command_args(command);
    if (has_flag(command, "-u")) make_unbuffered();
    if (has_flag(command, "-m")) {
        target = module_target(args, args[0]);
        return;
    }
    nb::object word = args[0];
    if (text_ends_with(word, ".py")) {
        target = make_target<FileTarget>(args, path_of(word));
        return;
    }
    nb::object found = script_target(args, word);
    if (found.is_none()) {
        console::print_message(catalogue_text("no_run_target"));
        exit_with(1);
    }
    target = found;
}

void Launcher::process() {
    try {
        handle();
    } catch (nb::python_error &e) {
        if (!e.matches(errors::user_message_error())) throw;
        console::print_message(nb::borrow(e.value()).attr("user_msg"));
        exit_with(1);
    }
}

void Launcher::launch() {
    nb::object t = target;
    errors::run_error_guarded([&] { launch_app(t); }, /*critical=*/true);
}

// ---- App

App::App(nb::object target_) : target(std::move(target_)) {
    // The target's list itself (a test may hand in a target of its own).
    nb::object argv = nb::isinstance<RunTarget>(target) ? nb::cast<RunTarget &>(target).argv : target.attr("argv");
    if (PySys_SetObject("argv", argv.ptr()) < 0) throw nb::python_error();
    if (!qn::truthy(seams::env().attr("sub_process"))) seams::test_harness().attr("launch")();
    // The Core is created after sys.argv is set: the first import of its
    // module loads the user configuration, which must see the program's argv.
    // Without a working folder the project is the program's own folder.
    nb::object cwd = working_folder();
    nb::object root = cwd.is_none() ? program_folder(target) : path_of(cwd);
    core = core::create(root, target);
}

void App::launch() {
    core::setup(core);
    core::launch(core);
}

void launch_app(nb::handle target) {
    nb::object app_class = seams::cli_app();
    if (app_class.is(nb::type<App>())) {
        App app(nb::borrow(target));
        app.launch();
        return;
    }
    app_class(nb::arg("target") = target).attr("launch")();
}

// ---- pydev_proxy and spawn_process

[[noreturn]] void refuse(nb::str message) {
    console::print_message(message);
    exit_with(1);
}

// The module the launcher's file holds, imported as `python <launcher>`
// would run it: its folder first on the search path. Any other pydevd (one
// the environment holds, or one already loaded) would run the program under
// a debugger the IDE does not speak to, so the proxy refuses it.
nb::object import_launcher(nb::handle given) {
    nb::object launcher = qn::os_path::realpath(given);
    auto same_file = [&](nb::handle module) {
        nb::object file = nb::getattr(module, "__file__", nb::none());
        return !file.is_none() && qn::os_path::realpath(file).equal(launcher);
    };
    if (!qn::os_path::isfile(launcher) || !qn::os_path::basename(launcher).equal(nb::str("pydevd.py")))
        refuse(nb::str("Expected the debugger's pydevd.py first, not \"{}\"").format(given));
    if (PyObject *loaded = PyDict_GetItemString(PyImport_GetModuleDict(), "pydevd")) {
        if (!same_file(loaded))
            refuse(nb::str("Another pydevd is already loaded (\"{}\"); the debugger \"{}\" cannot run in this "
                           "process")
                       .format(nb::getattr(loaded, "__file__", nb::none()), given));
        return nb::borrow(loaded);
    }
    nb::object folder = qn::os_path::dirname(launcher);
    nb::list path = nb::borrow<nb::list>(PySys_GetObject("path"));
    if (nb::len(path) == 0 || !path[0].equal(folder)) path.insert(0, folder);
    nb::object pydevd = qn::import("pydevd");
    if (!same_file(pydevd))
        refuse(nb::str("The debugger \"{}\" was not the pydevd imported (\"{}\")")
                   .format(given, nb::getattr(pydevd, "__file__", nb::none())));
    return pydevd;
}

bool proxy_perform(nb::handle command) {
    nb::list args = command_args(command);
    size_t count = nb::len(args);
    bool as_module = false;
    size_t file_index = count;
    for (size_t i = 0; i < count; ++i) {
        if (args[i].equal(nb::str("--module"))) as_module = true;
        if (file_index == count && args[i].equal(nb::str("--file"))) file_index = i;
    }
    if (file_index == count) {
        console::print_message(nb::str("Expected \"--file\" followed by the program to run"));
        exit_with(1);
    }
    // pydevd's entry-point form, "--module --file pkg.mod:main", calls a
    // function after the import; `run -m` imports a module only.
    if (as_module && file_index + 1 < count &&
        std::string(nb::str(args[file_index + 1]).c_str()).find(':') != std::string::npos)
        refuse(nb::str("The entry-point form \"--file {}\" is not supported under quillon; give the module "
                       "alone (\"--file {}\") and call the function from its main block")
                   .format(args[file_index + 1], module_part(args[file_index + 1])));
    nb::object stage = seams::consts_value("stage");
    nb::object local = seams::consts_value("Stage").attr("LOCAL");
    if (stage.equal(local) && file_index + 1 < count)
        args[file_index + 1] =
            qn::import("re").attr("sub")("/tmp/.*?/body/", "/srv/", args[file_index + 1]);
    nb::list argv_out;
    argv_out.append(nb::str(("\"" + std::string(nb::str(args[0]).c_str()) + "\"").c_str()));
    argv_out.append("--module");
    for (size_t i = 1; i <= file_index; ++i) argv_out.append(args[i]);
    argv_out.append("quillon");
    argv_out.append("run");
    if (as_module) argv_out.append("-m");
    for (size_t i = file_index + 1; i < count; ++i) argv_out.append(args[i]);
    PySys_SetObject("argv", argv_out.ptr());
    // The IDE asked for its debugger: loading it here is its start.
    nb::object pydevd = import_launcher(args[0]);
    debugger::hide_runtime_threads();
    pydevd.attr("main")();
    return true;
}

bool spawn_perform(nb::handle command) {
    nb::list args = command_args(command);
    long parent_handle = 0, pipe_handle = 0;
    bool ok = nb::len(args) >= 3;
    if (ok) {
        try {
            nb::handle int_type = reinterpret_cast<PyObject *>(&PyLong_Type);
            parent_handle = nb::cast<long>(int_type(args[0]));
            pipe_handle = nb::cast<long>(int_type(args[1]));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            ok = false;
        }
    }
    if (!ok) {
        console::print_message(nb::str("Expected a parent handle, a pipe handle and a path"));
        exit_with(1);
    }
    nb::object target = make_target<SpawnTarget>(qn::record::get(command, qn::name<"argv">()), path_of(args[2]),
                                                 parent_handle, pipe_handle);
    errors::run_error_guarded(
        [&] {
            nb::object env = seams::env();
            env.attr("verbose") = false;
            env.attr("print_logo") = false;
            env.attr("save_to_os_environ")();
            launch_app(target);
        },
        /*critical=*/true);
    return true;
}

} // namespace quillon::tarvine::cli
