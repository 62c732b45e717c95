#include "fast/import_hooks.hpp"
#include "fast/utils/typed_reads.hpp"
#include "seams.hpp"

#include "fast/code_model/source.hpp"
#include "module_names.hpp"

#include "qn/compat/library_internals.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/paths.hpp"
#include "qn/scope.hpp"
#include "qn/values.hpp"

#include <climits>

namespace quillon::fast::import_hooks {

namespace source = code_model::source;

namespace {

const seams::CoreApi *g_core_api = nullptr; // static data of quillon.tarvine, never unloaded
PyObject *g_original_import = nullptr;      // immortal: the interpreter's own import function
PyObject *g_runtime_prefix = nullptr;       // immortal: "quillon.tarvine"
bool g_path_hook_installed = false;
bool g_original_is_builtin = false; // builtins.__import__ was the interpreter's own
PyObject *g_loader = nullptr;      // InstrumentingLoader, held by this module
PyObject *g_file_loader = nullptr; // InstrumentingSourceFileLoader, held by this module

// Whether `name` is the runtime package's own or one of its modules.
bool is_runtime_name(PyObject *name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(g_runtime_prefix);
    if (PyUnicode_GET_LENGTH(name) < n) return false;
    if (PyUnicode_Tailmatch(name, g_runtime_prefix, 0, n, -1) != 1) return false;
    return PyUnicode_GET_LENGTH(name) == n || PyUnicode_READ_CHAR(name, n) == '.';
}

nb::object path_class() { return qn::kept_module("pathlib").attr(qn::name<"Path">()); }

// Path(file).absolute(): the import system gives loaders absolute paths,
// which need no parsing (pathlib parses in Python, on every import).
nb::object absolute_path(nb::handle file) {
#ifndef _WIN32
    nb::object plain = qn::compat::plain_posix_path(qn::posix_path_type(), file);
    if (plain.is_valid()) return plain;
#endif
    return path_class()(file).attr(qn::name<"absolute">())();
}

// Whether `module` is the program's main module, which the run target
// executes itself rather than the import system.
bool is_main_module(nb::handle module) {
    PyObject *main = PyDict_GetItemWithError(PyImport_GetModuleDict(), qn::name<"__main__">().ptr()); // borrowed
    if (!main && PyErr_Occurred()) throw nb::python_error();
    return main == module.ptr();
}

// Runs `code` in the main module's namespace with no frame of ours or of the
// import system around it, as the interpreter runs a main module.
void run_main_code(nb::handle code, nb::handle module) {
    nb::object globals = utils::typed_reads::namespace_of(module);
    auto end_steps = seams::debugger_end_program_steps();
    PyObject *r = PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()); // new reference
    if (end_steps) end_steps();
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

// The next exec_module after InstrumentingLoader in the class order of
// `self` (the standard source loader, or pytest's rewriting one). A main
// module's code is the loader's own, run as the interpreter runs a main
// module; a script's is compiled from its source without bytecode.
void exec_next(nb::handle self, nb::handle module) {
    if (is_main_module(module) && nb::hasattr(self, qn::name<"source_to_code">())) {
        nb::object name = self.attr(qn::name<"name">());
        nb::object code;
        if (name.equal(nb::str("__main__"))) {
            nb::object path = self.attr(qn::name<"path">());
            code = self.attr(qn::name<"source_to_code">())(self.attr(qn::name<"get_data">())(path), path);
        } else {
            code = self.attr(qn::name<"get_code">())(name);
        }
        return run_main_code(code, module);
    }
    nb::object super = nb::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type), g_loader,
                                                              self.ptr(), nullptr)); // new reference
    if (!super.is_valid()) throw nb::python_error();
    super.attr(qn::name<"exec_module">())(module);
}

// A module made under its dotted name gets a name equal to "__main__"; one
// the run target already named "__main__", as python3 -m does, keeps that
// plain name (pickling and type checks of the program see a str).
void rename_as_main(nb::handle module) {
    nb::object name = module.attr(qn::name<"__name__">());
    if (PyUnicode_CheckExact(name.ptr()) && name.equal(nb::str("__main__"))) return;
    nb::setattr(module, qn::name<"__name__">(), seams::main_name(name));
}

void exec_plain(nb::handle self, nb::handle core, nb::handle module, nb::handle path, bool as_main) {
    if (require_core_api().touch(core.ptr()) < 0) throw nb::python_error();
    if (as_main) rename_as_main(module);
    with_original_trace(core, false, [&] { user_code(path, false, [&] { exec_next(self, module); }); });
}

// Watched imports under way on this thread (a main module's run is none),
// and main modules running.
thread_local int t_imports = 0;
int g_mains = 0;

// The package trees the imports changed, written as the outermost import
// ends, however it ends: a failure to write is no failure of the import.
void store_changed_packages(nb::handle registry, bool all) {
    source::SourceModuleRegistry *r = source::as_registry(registry);
    if (!r) return;
    try {
        r->store_changed_packages(all);
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        e.discard_as_unraisable(qn::name<"store_changed_packages">());
    }
}

void exec_watched(nb::handle self, nb::handle core, nb::handle module, nb::handle path, bool as_main) {
    const seams::CoreApi &api = require_core_api();
    if (api.on_file_imported(core.ptr(), path.ptr()) < 0) throw nb::python_error();
    PyObject *registry = api.source_modules(core.ptr()); // borrowed
    if (!registry) throw nb::python_error();
    // While a main module runs, the end of each of its imports writes only
    // the packages whose trees doubled; its own end writes them all.
    bool main = is_main_module(module);
    if (main) ++g_mains;
    else ++t_imports;
    nb::object held = nb::borrow(registry);
    auto ended = qn::on_scope_exit([&] {
        if (main) --g_mains;
        if (main || --t_imports == 0) store_changed_packages(held, g_mains == 0);
    });
    // A main module run by its dotted name is registered under that name,
    // which its loader keeps.
    nb::object name = module.attr(qn::name<"__name__">());
    if (as_main) name = nb::getattr(self, qn::name<"name">(), name);
    nb::object created = source::create_source_module(registry, path, name);
    if (source::SourceModule *s = source::as_source_module(created)) {
        // Under the import system, failures of the user's file reach the
        // import statement as they are.
        s->importing = !is_main_module(module);
        s->tree_rewriter = nb::getattr(self, qn::name<"rewrite_tree">(), nb::none());
        auto done = qn::on_scope_exit([s] { s->importing = false; });
        s->load();
        if (as_main) rename_as_main(module);
        s->compile_source(true);
        s->exec_code(module);
        // The trees that changed are written as the main module ends, once
        // its analysis has read them: written first, they would be read
        // back from their files.
        s->process(true);
        return;
    }
    created.attr(qn::name<"load">())();
    if (as_main) rename_as_main(module);
    created.attr(qn::name<"compile_source">())();
    created.attr(qn::name<"exec_code">())(module);
    created.attr(qn::name<"process">())();
}

} // namespace

const seams::CoreApi *core_api() {
    if (g_core_api) return g_core_api;
    // No Core module loaded means no Core to tell: never import it from here.
    PyObject *module = PyImport_GetModule(qn::name<modules::tarvine_core>().ptr()); // new reference
    if (!module) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nullptr;
    }
    nb::object capsule = nb::getattr(nb::steal(module), qn::name<"_core_api">(), nb::none());
    auto *api = static_cast<const seams::CoreApi *>(PyCapsule_GetPointer(capsule.ptr(), seams::kCoreApiCapsule));
    if (!api) {
        PyErr_Clear();
        return nullptr;
    }
    if (api->version != seams::kCoreApiVersion) return nullptr;
    return g_core_api = api;
}

const seams::CoreApi &require_core_api() {
    const seams::CoreApi *api = core_api();
    if (!api) qn::raise<qn::RuntimeError>("Core not ready");
    return *api;
}

nb::handle running_core() {
    PyObject *core = require_core_api().registered_core(); // borrowed
    if (!core) qn::raise<qn::RuntimeError>("Core not ready");
    return core;
}

bool test_switch(const char *name) {
    int r = require_core_api().test_switch(name);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::handle original_import() { return g_original_import; }

PyObject *hooked_import(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // A measured hot path (every executed import statement): raw C API.
    // The interpreter's import statement passes five positional values; the
    // builtin would only parse them before this same call.
    PyObject *module; // new reference
    if (nargs == 5 && !kwnames && g_original_is_builtin && PyLong_CheckExact(args[4])) {
        int overflow = 0;
        long level = PyLong_AsLongAndOverflow(args[4], &overflow);
        if (overflow || level < INT_MIN || level > INT_MAX)
            module = PyObject_Vectorcall(g_original_import, args, nargs, kwnames);
        else
            module = PyImport_ImportModuleLevelObject(args[0], args[1], args[2], args[3], static_cast<int>(level));
    } else {
        module = PyObject_Vectorcall(g_original_import, args, nargs, kwnames);
    }
    if (!module) return nullptr;
    // Most runs have no one to tell: that is settled before the module's
    // name is read.
    const seams::CoreApi *api = g_core_api;
    if (!api) {
        try {
            api = core_api();
        } catch (nb::python_error &e) {
            e.restore();
            Py_DECREF(module);
            return nullptr;
        }
        if (!api) return module;
    }
    PyObject *core = api->import_listener(); // borrowed
    if (!core) {
        if (PyErr_Occurred()) Py_CLEAR(module);
        return module;
    }
    PyObject *name;           // borrowed
    PyObject *held = nullptr; // new reference, when the name came from getattr
    if (PyModule_CheckExact(module)) {
        name = PyDict_GetItemWithError(PyModule_GetDict(module), qn::name<"__name__">().ptr());
        if (!name) {
            if (PyErr_Occurred()) Py_CLEAR(module);
            return module;
        }
    } else {
        held = name = PyObject_GetAttr(module, qn::name<"__name__">().ptr());
        if (!name) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                Py_DECREF(module);
                return nullptr;
            }
            PyErr_Clear();
            return module;
        }
    }
    bool own = PyUnicode_Check(name) && is_runtime_name(name);
    Py_XDECREF(held);
    if (own) return module;
    if (api->on_module_imported(core, module) < 0) Py_CLEAR(module);
    return module;
}

nb::object PathHook::operator()(nb::handle entry) const {
    nb::object finder = original_path_hook(entry);
    nb::object loaders = qn::compat::file_finder_loaders(finder);
    nb::object pair = nb::make_tuple(".py", nb::handle(g_file_loader));
    if (PyList_Insert(loaders.ptr(), 0, pair.ptr()) < 0) throw nb::python_error();
    return finder;
}

void install_import_hooks(nb::handle module) {
    nb::module_ builtins = qn::import("builtins");
    nb::setattr(builtins, qn::name<"__import__">(), module.attr(qn::name<"hooked_import">()));
    if (g_path_hook_installed) return;
    nb::handle hooks = utils::typed_reads::sys_value("path_hooks");
    Py_ssize_t count = PyList_Size(hooks.ptr());
    if (count < 0) throw nb::python_error();
    Py_ssize_t index = -1;
    for (Py_ssize_t i = 0; i < count && index < 0; ++i) {
        nb::object hook = nb::borrow(PyList_GET_ITEM(hooks.ptr(), i));
        nb::object name = hook.attr(qn::name<"__name__">());
        if (!PyUnicode_Check(name.ptr()))
            qn::raise<qn::TypeError>("the __name__ of a path hook must be a str, not {}",
                                     utils::typed_reads::class_name_of(name));
        if (PyUnicode_Find(name.ptr(), qn::name<"FileFinder">().ptr(), 0, PyUnicode_GET_LENGTH(name.ptr()), 1) >= 0)
            index = i;
        else if (PyErr_Occurred())
            throw nb::python_error();
    }
    // As iterating a generator of the matches would: nothing found ends the
    // installation with StopIteration, the import function replaced.
    if (index < 0) qn::raise(nb::handle(PyExc_StopIteration), "no FileFinder path hook");
    nb::object original = nb::borrow(PyList_GET_ITEM(hooks.ptr(), index));
    nb::object hook = nb::cast(PathHook{original});
    // Path hooks are told apart by their __name__.
    nb::setattr(hook, qn::name<"__name__">(), nb::str("path_hook"));
    nb::setattr(module, qn::name<"path_hook">(), hook);
    if (PyList_SetItem(hooks.ptr(), index, hook.release().ptr()) < 0) throw nb::python_error();
    PyDict_Clear(utils::typed_reads::sys_value("path_importer_cache").ptr());
    qn::import("importlib").attr(qn::name<"invalidate_caches">())();
    g_path_hook_installed = true;
    nb::setattr(module, qn::name<"path_hook_installed">(), nb::bool_(true));
}

void set_loader_classes(nb::handle instrumenting_loader, nb::handle file_loader) {
    g_loader = instrumenting_loader.ptr();
    g_file_loader = file_loader.ptr();
    if (!g_original_import) {
        g_original_import = qn::immortal(qn::import("builtins").attr(qn::name<"__import__">())).ptr();
        // The interpreter's own import function is a builtin of the module
        // builtins; anything else installed before us is called as it is.
        g_original_is_builtin = PyCFunction_Check(g_original_import) &&
                                nb::str(nb::handle(g_original_import).attr("__module__")).equal(nb::str("builtins"));
        g_runtime_prefix = qn::immortal(nb::str("quillon.tarvine")).ptr();
    }
}

nb::handle instrumenting_loader_class() { return g_loader; }
nb::handle source_file_loader_class() { return g_file_loader; }

namespace {

// path.suffix == ".pyc"; for a plain path, read off its text.
bool is_bytecode(nb::handle path) {
    if (Py_TYPE(path.ptr()) == reinterpret_cast<PyTypeObject *>(qn::posix_path_type().ptr())) {
        nb::str text = nb::str(path);
        Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        // The suffix of a name is from its last dot on, but for a name that
        // starts with its only dot.
        if (n < 5 || PyUnicode_Tailmatch(text.ptr(), qn::name<".pyc">().ptr(), 0, n, 1) != 1) return false;
        return PyUnicode_READ_CHAR(text.ptr(), n - 5) != '/';
    }
    return nb::str(nb::object(path.attr(qn::name<"suffix">()))).equal(nb::str(".pyc"));
}

} // namespace

bool is_fast_file(nb::handle path) {
    if (is_bytecode(path)) return false;
    const seams::CoreApi *api = core_api();
    PyObject *core = api ? api->registered_core() : nullptr; // borrowed
    if (!core) return false;
    int r = api->is_fast_file(core, path.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void exec_module(nb::handle self, nb::handle module) {
    nb::object file = self.attr(qn::name<"path">());
    if (!PyUnicode_Check(file.ptr()))
        qn::raise<qn::TypeError>("the loader's path must be a str, not {}",
                                 utils::typed_reads::class_name_of(file));
    error_guarded(true, [&] {
        nb::handle core = running_core();
        nb::object path = absolute_path(file);
        bool as_main = qn::truthy(self.attr(qn::name<"run_as_main">()));
        bool fast = qn::truthy(self.attr(qn::name<"is_fast_file">())(path));
        if (fast) exec_watched(self, core, module, path, as_main);
        else exec_plain(self, core, module, path, as_main);
    });
}

} // namespace quillon::fast::import_hooks
