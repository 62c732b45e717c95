// Run targets: what runs as the user's program and how it becomes the
// interpreter's main module.
#include "tarvine/cli/cli.hpp"

#include "qn/module.hpp"
#include "qn/pyattr.hpp"

namespace quillon::cli {

namespace {

using namespace detail;

nb::str str_of(nb::handle value) { return nb::str(value); }

// The path of the file that runs, then the program's own arguments.
nb::list argv_with_path(nb::handle path, nb::handle program_args) {
    nb::list argv;
    argv.append(str_of(path));
    // Element 0 is the word the user typed and is left out: path /src/pkg/__main__.py with ["pkg",
    // "-v"] gives ["/src/pkg/__main__.py", "-v"]. An empty list gives the path alone.
    size_t n = nb::len(program_args);
    for (size_t i = 1; i < n; ++i) argv.append(nb::borrow(program_args)[i]);
    return argv;
}

// Name and path go through the sanitizer first, so the log fields hold its results and not the raw
// values.
nb::dict name_and_path_fields(nb::handle target_module, nb::handle path) {
    nb::object sanitizer = qn::attr_at_use("quillon.tarvine.sanitizing", "sanitizer");
    nb::dict fields;
    fields["module"] = sanitizer.attr("full_name")(target_module);
    fields["path"] = sanitizer.attr("path")(path);
    return fields;
}

void create_main_module(nb::handle module) {
    nb::dict modules = nb::borrow<nb::dict>(qn::import("sys").attr("modules"));
    nb::str main("__main__");
    // The module that was main until now stays reachable under a second name, because the next
    // line takes its entry away.
    if (modules.contains(main)) modules["__vd_main__"] = modules[main];
    modules[main] = module;
}

nb::object loader_class() {
    return qn::attr_at_use("quillon.fast.import_hooks", "InstrumentingSourceFileLoader");
}

// spec_from_loader with an origin gives no location, and so no __file__;
// programs (and multiprocessing) expect one on their main module.
nb::object spec_with_location(nb::object spec) {
    if (spec.is_none()) {
        // Stops here with a clear message; setting an attribute on None would fail less plainly.
        PyErr_SetString(PyExc_AssertionError, "no module spec for the run target");
        throw nb::python_error();
    }
    spec.attr("has_location") = true;
    return spec;
}

// `parent`: the package to import first, as `python -m` does; it runs here,
// as part of the program, after the import hooks are in place.
void exec_guarded(nb::handle self, nb::handle loader, nb::handle module, nb::handle path,
                  nb::handle parent = nb::handle()) {
    // Shared last step of file and module targets: the guard, built for the path that runs, covers
    // the parent import as well as the program's own code.
    nb::object guard = qn::call_at_use("quillon.tarvine.errors", "user_code_guard", path);
    run_in_context(guard, [&] {
        if (parent.is_valid()) qn::call_at_use("importlib", "import_module", parent);
        // The module has to be in sys.modules before its body runs, since code such as pickle
        // looks up `__main__` there while the program is running. The parent package, imported one
        // step earlier, still sees the previous main module.
        self.attr("create_main_module")(module);
        loader.attr("exec_module")(module);
    });
}

void file_exec_code(nb::handle self) {
    FileTarget &t = nb::cast<FileTarget &>(self);
    nb::str path_text = str_of(t.path);
    // The name is fixed here; the target's own target_module serves only the log fields and the
    // repr for this kind of target.
    nb::object loader = loader_class()("__main__", path_text);
    nb::object spec = spec_with_location(qn::call_at_use(
        "importlib.util", "spec_from_loader", "__main__", loader, nb::arg("origin") = path_text));
    nb::object module = qn::call_at_use("importlib.util", "module_from_spec", spec);
    // As for `python script.py`: an absolute __file__, whatever the word was,
    // and no __spec__, by which multiprocessing's spawned children find the
    // program's functions (they run the main file again by its path).
    nb::object file = qn::call_at_use("os.path", "abspath", path_text);
    // These assignments must follow module_from_spec, which fills both attributes from the spec.
    module.attr("__file__") = file;
    module.attr("__spec__") = nb::none();
    // The script's own folder comes first on the search path, as for plain
    // python, so that it imports the modules beside it.
    nb::object folder = qn::call_at_use("os.path", "dirname", file);
    nb::list search = nb::borrow<nb::list>(qn::import("sys").attr("path"));
    // Only the first entry is compared. A folder that stands further down is still inserted at the
    // front, because the order decides which module wins.
    if (nb::len(search) == 0 || !search[0].equal(folder)) search.insert(0, folder);
    // No parent is passed, as a plain file belongs to no package.
    exec_guarded(self, loader, module, t.path);
}

void module_exec_code(nb::handle self) {
    ModuleTarget &t = nb::cast<ModuleTarget &>(self);
    nb::str path_text = str_of(t.path);
    // The spec keeps the module's real dotted name, while as_main tells the loader that it runs as
    // the main program.
    nb::object loader = loader_class()(t.target_module, path_text, nb::arg("as_main") = true);
    nb::object last = qn::call_at_use("pathlib", "Path", t.path).attr("name");
    // A __main__.py counts as a package because target_module names the package, not the file.
    // This decides __package__, and so relative imports: `pkg.tool` run from pkg/tool/__main__.py
    // gets `pkg.tool`, but run from pkg/tool.py it gets `pkg`.
    bool is_package = last.equal(nb::str("__init__.py")) || last.equal(nb::str("__main__.py"));
    nb::object spec = spec_with_location(qn::call_at_use(
        "importlib.util", "spec_from_loader", t.target_module, loader,
        nb::arg("origin") = path_text, nb::arg("is_package") = is_package));
    nb::object module = qn::call_at_use("importlib.util", "module_from_spec", spec);
    // The package the module belongs to: for a package's __main__.py the
    // package itself, else the parent of a dotted name.
    nb::object parent;
    if (last.equal(nb::str("__main__.py"))) {
        parent = t.target_module;
    } else {
        // `a.b.c` gives the parent `a.b`; a name without a dot gives an empty first part, and then
        // nothing is imported beforehand.
        nb::object parts = nb::borrow(t.target_module).attr("rpartition")(".");
        if (truthy(parts[0])) parent = parts[0];
    }
    exec_guarded(self, loader, module, t.path, parent);
}

// Runs in a child started by multiprocessing. It first loads the user's main file under the name
// multiprocessing expects, then hands over to spawn_main, which receives the work from the parent
// process.
void spawn_exec_code(nb::handle self) {
    SpawnTarget &t = nb::cast<SpawnTarget &>(self);
    nb::module_ sys = qn::import("sys");
    nb::list argv;
    // spawn_main asserts that this flag is the second element of sys.argv. The first element is
    // kept and the rest dropped; the target's own argv does not change.
    argv.append(nb::borrow(sys.attr("argv"))[0]);
    argv.append("--multiprocessing-fork");
    sys.attr("argv") = argv;
    nb::object log = logger();
    if (!log.is_none()) log.attr("info")("Spawning process");
    run_in_context(critical_error_guard(), [&] {
        // The Core must already be in the shared state, because it creates the source module for
        // the file.
        nb::object core = qn::attr_at_use("quillon.tarvine.core_access", "state").attr("core");
        nb::object absolute = qn::call_at_use("pathlib", "Path", t.path).attr("absolute")();
        nb::object source = core.attr("source_modules").attr("create")(
            absolute, nb::arg("full_name") = "__mp_main__");
        source.attr("load")();
        source.attr("compile_source")();
        // With `__mp_main__` as its name, the file's `if __name__ == "__main__"` block does not
        // run again in the child.
        nb::object module = qn::call_at_use("types", "ModuleType", "__mp_main__");
        module.attr("__file__") = str_of(absolute);
        nb::dict modules = nb::borrow<nb::dict>(sys.attr("modules"));
        // Both names lead to one module object, so functions pickled by the parent under either
        // name are found. They are set before exec_code so that the running file can find itself
        // too.
        modules["__main__"] = module;
        modules["__mp_main__"] = module;
        source.attr("exec_code")(module);
        source.attr("process")();
    });
    // Outside the guard on purpose of order: the main file has finished loading by now, and
    // spawn_main normally ends by raising SystemExit with the child's exit code.
    nb::object spawn_main = qn::attr_at_use("multiprocessing.spawn", "spawn_main");
    // The second argument of spawn_main is the parent's process id, used on Windows; the third is
    // the resource tracker's descriptor, used elsewhere. parent_handle therefore carries a
    // different thing on each platform and must go into the matching place.
    bool windows = truthy(qn::call_at_use("quillon.tarvine.utils.platform_info", "is_windows"));
    if (windows)
        spawn_main(t.pipe_handle, t.parent_handle, nb::none());
    else
        spawn_main(t.pipe_handle, nb::none(), t.parent_handle);
}

nb::str target_repr(nb::handle self, std::initializer_list<const char *> fields) {
    // The name comes from the object's own type, so ScriptTarget, which inherits its repr from
    // FileTarget, still shows itself. The fields follow in the given order, as in
    // (program_args=['a.py'], path=...).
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

} // namespace

FileTarget::FileTarget(nb::object program_args_, nb::object path_, nb::object target_module_)
    : RunTarget(std::move(program_args_)), path(std::move(path_)),
      target_module(std::move(target_module_)) {
    argv = program_args; // the same list: the program may change it in place
}

ScriptTarget::ScriptTarget(nb::object program_args_, nb::object path_, nb::object target_module_)
    : FileTarget(std::move(program_args_), std::move(path_), std::move(target_module_)) {
    // Replaces the shared list set by the FileTarget constructor with a new one, so program_args
    // keeps the word as typed. It reads the members because the parameters have been moved from.
    argv = argv_with_path(path, program_args);
}

ModuleTarget::ModuleTarget(nb::object program_args_, nb::object path_, nb::object target_module_)
    : RunTarget(std::move(program_args_)), path(std::move(path_)),
      target_module(std::move(target_module_)) {
    // A new list, unlike in FileTarget: changes the program makes to sys.argv do not show up in
    // program_args.
    argv = argv_with_path(path, program_args);
}

SpawnTarget::SpawnTarget(nb::object program_args_, nb::object path_, nb::object parent_handle_,
                         nb::object pipe_handle_)
    : RunTarget(std::move(program_args_)), path(std::move(path_)),
      parent_handle(std::move(parent_handle_)), pipe_handle(std::move(pipe_handle_)) {
    // The same list as program_args; spawn_exec_code puts its own list into sys.argv before the
    // child's code runs.
    argv = program_args;
}

void bind_targets(nb::module_ &m) {
    nb::class_<RunTarget>(m, "RunTarget", nb::dynamic_attr())
        .def(nb::init<nb::object>(), nb::arg("program_args").none())
        .def_rw("program_args", &RunTarget::program_args)
        .def_rw("argv", &RunTarget::argv)
        .def("log_fields", [](nb::handle) { return nb::dict(); })
        .def("create_main_module", [](nb::handle, nb::handle module) { create_main_module(module); },
             nb::arg("module"))
        .def("exec_code", [](nb::handle) {
            // The base type has no code to run; each derived type bound below defines exec_code or
            // inherits it from FileTarget.
            PyErr_SetString(PyExc_NotImplementedError, "only the kinds of run target can run");
            throw nb::python_error();
        })
        .def("__repr__", [](nb::handle self) { return target_repr(self, {"program_args"}); });

    nb::class_<FileTarget, RunTarget>(m, "FileTarget", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object, nb::object>(), nb::arg("program_args").none(),
             nb::arg("path").none(), nb::arg("target_module").none() = "__main__")
        .def_rw("path", &FileTarget::path)
        .def_rw("target_module", &FileTarget::target_module)
        .def("log_fields", [](FileTarget &t) { return name_and_path_fields(t.target_module, t.path); })
        .def("exec_code", [](nb::handle self) { file_exec_code(self); })
        .def("__repr__", [](nb::handle self) {
            return target_repr(self, {"program_args", "path", "target_module"});
        });

    // target_module has no default here, unlike for files: the loader, the spec and the parent
    // package are all derived from it.
    nb::class_<ModuleTarget, RunTarget>(m, "ModuleTarget", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object, nb::object>(), nb::arg("program_args").none(),
             nb::arg("path").none(), nb::arg("target_module").none())
        .def_rw("path", &ModuleTarget::path)
        .def_rw("target_module", &ModuleTarget::target_module)
        .def("log_fields", [](ModuleTarget &t) { return name_and_path_fields(t.target_module, t.path); })
        .def("exec_code", [](nb::handle self) { module_exec_code(self); })
        .def("__repr__", [](nb::handle self) {
            return target_repr(self, {"program_args", "path", "target_module"});
        });

    // Binds only a constructor; fields, log fields, execution and repr come from FileTarget, so a
    // script found on PATH runs just like a file.
    nb::class_<ScriptTarget, FileTarget>(m, "ScriptTarget", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object, nb::object>(), nb::arg("program_args").none(),
             nb::arg("path").none(), nb::arg("target_module").none() = "__main__");

    nb::class_<SpawnTarget, RunTarget>(m, "SpawnTarget", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object, nb::object, nb::object>(), nb::arg("program_args").none(),
             nb::arg("path").none(), nb::arg("parent_handle").none(), nb::arg("pipe_handle").none())
        .def_rw("path", &SpawnTarget::path)
        .def_rw("parent_handle", &SpawnTarget::parent_handle)
        .def_rw("pipe_handle", &SpawnTarget::pipe_handle)
        .def("log_fields", [](nb::handle) { return nb::dict(); })
        .def("exec_code", [](nb::handle self) { spawn_exec_code(self); })
        .def("__repr__", [](nb::handle self) {
            return target_repr(self, {"program_args", "path", "parent_handle", "pipe_handle"});
        });
}

} // namespace quillon::cli
