// Run targets: what runs as the user's program and how it becomes the
// interpreter's main module, with what python3 gives a main module: an
// absolute file name, its own folder (or, for -m, the working folder) first
// on the search path, the builtins module, and no bytecode of a script.
#include "tarvine/cli.hpp"

#include "qn/library_calls.hpp"
#include "qn/pylib.hpp"
#include "qn/compat/library_internals.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"
#include "seams.hpp"
#include "tarvine/builtin_hooks.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/utils/platform_info.hpp"

#include <string>
#include <vector>

namespace quillon::tarvine::cli {


namespace {

nb::list sys_path() {
    PyObject *path = PySys_GetObject("path"); // borrowed
    if (!path || !PyList_Check(path)) qn::raise(PyExc_RuntimeError, "sys.path is not a list");
    return nb::borrow<nb::list>(path);
}

nb::dict loaded_modules() { return nb::borrow<nb::dict>(PyImport_GetModuleDict()); }

bool safe_path() { return qn::truthy(qn::sys_now("flags").attr("safe_path")); }

// Entries put on sys.path by the runtime's own start: the working folder
// (once per start) and the entry script's folder.
std::vector<nb::object> g_entry_entries;

// The path text the loader and the code get: absolute as python3 makes it,
// the working folder joined to the word as given (not normalised).
nb::str absolute_text(nb::handle path) {
    nb::str text(path);
    if (qn::os_path::isabs(text)) return text;
    nb::object cwd = working_folder();
    if (cwd.is_none()) return text;
    return qn::os_path::join(cwd, text);
}

nb::list argv_with_path(nb::handle path, nb::handle program_args) {
    nb::list argv;
    argv.append(nb::str(path));
    size_t n = nb::len(program_args);
    for (size_t i = 1; i < n; ++i) argv.append(nb::borrow(program_args)[i]);
    return argv;
}

nb::dict name_and_path(const std::string &target_module, nb::handle path) {
    nb::dict fields;
    fields["module"] = sanitizing::full_name_of(nb::str(target_module.c_str()));
    fields["path"] = sanitizing::path_of(path);
    return fields;
}

// A main module as the interpreter makes one; the module named by __spec__ is the
// runtime's side of it (its real name stays in __spec__).
nb::object new_main_module(nb::handle spec, nb::handle loader, nb::handle file) {
    nb::object module = nb::steal(PyModule_New("__main__"));
    if (!module.is_valid()) throw nb::python_error();
    nb::dict globals = nb::borrow<nb::dict>(PyModule_GetDict(module.ptr()));
    globals["__annotations__"] = nb::dict();
    globals["__builtins__"] = qn::import("builtins");
    globals["__file__"] = file;
    globals["__loader__"] = loader;
    globals["__spec__"] = spec;
    globals["__cached__"] = nb::none();
    if (!spec.is_none()) {
        globals["__package__"] = spec.attr("parent");
        if (qn::truthy(spec.attr("has_location"))) globals["__cached__"] = spec.attr("cached");
        nb::object locations = spec.attr("submodule_search_locations");
        if (!locations.is_none()) globals["__path__"] = locations;
    }
    return module;
}

// `parent`: the package to import first, as `python -m` does; it runs here,
// as part of the program, after the import hooks are in place.
void run_main(nb::handle loader, nb::handle module, nb::handle path, const std::string &parent = "") {
    errors::run_user_code(
        [&] {
            if (!parent.empty()) qn::lib::import_module(nb::str(parent.c_str()));
            RunTarget::create_main_module(module);
            loader.attr("exec_module")(module);
        },
        path);
}

nb::object spec_from_loader(nb::handle name, nb::handle loader, nb::handle origin, bool is_package) {
    nb::object spec = qn::compat::import_bootstrap().attr("spec_from_loader")(
        name, loader, nb::arg("origin") = origin, nb::arg("is_package") = is_package);
    if (spec.is_none()) {
        PyErr_SetString(PyExc_AssertionError, "no module spec for the run target");
        throw nb::python_error();
    }
    // spec_from_loader with an origin gives no location, and so no __file__
    // nor __cached__; python3's main modules have both.
    spec.attr("has_location") = true;
    return spec;
}

} // namespace

// ---- search path

void note_entry_path() {
    nb::list path = sys_path();
    // python3 app.py puts only app.py's folder first; the runtime's entry
    // put its own folder there (the console script's, or the working folder
    // under `python -m quillon`), which the program must not see.
    if (g_entry_entries.empty() && !safe_path() && nb::len(path) > 0)
        g_entry_entries.push_back(nb::borrow(path[0]));
    nb::object cwd = working_folder();
    if (cwd.is_none()) return;
    path.insert(0, cwd);
    g_entry_entries.push_back(cwd);
}

void set_program_path(nb::handle folder) {
    nb::list path = sys_path();
    for (nb::handle entry : g_entry_entries) {
        size_t n = nb::len(path);
        for (size_t i = 0; i < n; ++i) {
            if (path[i].equal(entry)) {
                PySequence_DelItem(path.ptr(), static_cast<Py_ssize_t>(i));
                break;
            }
        }
    }
    g_entry_entries.clear();
    if (!safe_path() && folder.is_valid()) path.insert(0, folder);
}

// ---- targets

void RunTarget::create_main_module(nb::handle module) {
    nb::dict modules = loaded_modules();
    nb::str main("__main__");
    if (modules.contains(main)) modules["__vd_main__"] = modules[main];
    modules[main] = module;
}

void RunTarget::exec_code() {
    PyErr_SetString(PyExc_NotImplementedError, "only the kinds of run target can run");
    throw nb::python_error();
}

FileTarget::FileTarget(nb::object program_args_, nb::object path_, std::string target_module_)
    : RunTarget(std::move(program_args_)), path(std::move(path_)), target_module(std::move(target_module_)) {
    argv = program_args; // the same list: the program may change it in place
}

ScriptTarget::ScriptTarget(nb::object program_args_, nb::object path_, std::string target_module_)
    : FileTarget(std::move(program_args_), std::move(path_), std::move(target_module_)) {
    argv = argv_with_path(path, program_args);
}

ModuleTarget::ModuleTarget(nb::object program_args_, nb::object path_, std::string target_module_)
    : RunTarget(std::move(program_args_)), path(std::move(path_)), target_module(std::move(target_module_)) {
    argv = argv_with_path(path, program_args);
}

SpawnTarget::SpawnTarget(nb::object program_args_, nb::object path_, long parent_handle_, long pipe_handle_)
    : RunTarget(std::move(program_args_)), path(std::move(path_)), parent_handle(parent_handle_),
      pipe_handle(pipe_handle_) {
    argv = program_args;
}

nb::dict FileTarget::log_fields() const { return name_and_path(target_module, path); }
nb::dict ModuleTarget::log_fields() const { return name_and_path(target_module, path); }

void FileTarget::exec_code() {
    nb::str file = absolute_text(path);
    nb::object loader = seams::source_file_loader()("__main__", file);
    // No __spec__, as for `python script.py`: multiprocessing's spawned
    // children then run the main file again by its path.
    nb::object module = new_main_module(nb::none(), loader, file);
    // The script's real folder (a symlink resolved), as python3 gives it.
    set_program_path(qn::os_path::dirname(qn::os_path::realpath(file)));
    run_main(loader, module, path);
}

void ModuleTarget::exec_code() {
    nb::str file = absolute_text(path);
    nb::object name_path = qn::make_path(file);
    std::string last = qn::os_path::basename(nb::str(name_path)).c_str();
    // The module that runs: a package's __main__.py is the package's
    // submodule `__main__`, as under python3 -m; a package without one runs
    // its __init__.py as the package itself.
    std::string running = target_module;
    bool is_package = last == "__init__.py";
    std::string parent;
    if (last == "__main__.py") {
        running = target_module + ".__main__";
        parent = target_module;
    } else {
        size_t dot = target_module.rfind('.');
        if (dot != std::string::npos) parent = target_module.substr(0, dot);
    }
    nb::str running_name(running.c_str());
    nb::object loader = seams::source_file_loader()(running_name, file, nb::arg("as_main") = true);
    nb::object spec = spec_from_loader(running_name, loader, file, is_package);
    nb::object module = new_main_module(spec, loader, file);
    nb::object cwd = working_folder();
    if (!cwd.is_none()) set_program_path(cwd);
    run_main(loader, module, path, parent);
}

void SpawnTarget::exec_code() {
    nb::list new_argv;
    new_argv.append(nb::borrow(qn::sys_now("argv")[0]));
    new_argv.append("--multiprocessing-fork");
    if (PySys_SetObject("argv", new_argv.ptr()) < 0) throw nb::python_error();
    log_info("Spawning process");
    errors::run_error_guarded(
        [&] {
            nb::object core = builtin_hooks::registered(builtin_hooks::kCore);
            nb::object absolute = qn::lib::absolute_path(path);
            nb::object source =
                core.attr("source_modules").attr("create")(absolute, nb::arg("full_name") = "__mp_main__");
            source.attr("load")();
            source.attr("compile_source")();
            nb::object module = nb::steal(PyModule_New("__mp_main__"));
            if (!module.is_valid()) throw nb::python_error();
            module.attr("__file__") = nb::str(absolute);
            nb::dict modules = loaded_modules();
            modules["__main__"] = module;
            modules["__mp_main__"] = module;
            source.attr("exec_code")(module);
            source.attr("process")();
        },
        /*critical=*/true);
    nb::object spawn_main = qn::import("multiprocessing.spawn").attr("spawn_main");
    if (utils::platform_info::is_windows())
        spawn_main(pipe_handle, parent_handle, nb::none());
    else
        spawn_main(pipe_handle, nb::none(), parent_handle);
}

// ---- module lookup

nb::object find_module_spec(nb::handle name) {
    // Like importlib.util.find_spec, but parents that are not loaded yet are
    // looked up, not imported: their code runs later, under the Core.
    nb::object resolved = qn::import("importlib.util").attr("resolve_name")(name, nb::none());
    nb::dict modules = loaded_modules();
    nb::list parts = nb::borrow<nb::list>(qn::checked_new(PyUnicode_Split(resolved.ptr(), nb::str(".").ptr(), -1)));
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
        nb::object meta_path = nb::steal(PySequence_List(qn::sys_now("meta_path").ptr()));
        if (!meta_path.is_valid()) throw nb::python_error();
        for (nb::handle finder : meta_path) {
            nb::object find = nb::getattr(finder, "find_spec", nb::none());
            if (find.is_none()) continue;
            spec = find(key, search_path, nb::none());
            if (!spec.is_none()) break;
        }
        if (spec.is_none()) return nb::none();
        if (!last) {
            search_path = spec.attr("submodule_search_locations");
            if (search_path.is_none()) return nb::none(); // a module, not a package
            // A namespace package runs no code when imported, and its search
            // path can only be read once it is in sys.modules.
            if (spec.attr("origin").is_none()) {
                nb::object module = qn::lib::import_module(key);
                search_path = module.attr("__path__");
            }
        }
    }
    return spec;
}

} // namespace quillon::tarvine::cli
