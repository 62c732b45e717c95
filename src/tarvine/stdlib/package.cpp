#include "tarvine/stdlib/package.hpp"

#include "qn/pylib.hpp"
#include "qn/compat/library_internals.hpp"
#include "qn/module.hpp"
#include "qn/scope.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quillon::tarvine::stdlib {

namespace {

PyObject *g_logging = nullptr; // the private logging package, kept for the process

// Loads the standard module `std_name` from the interpreter's library as
// `private_name`, registered in sys.modules. While its body runs, the
// standard names in `aliases` (std name, private name) resolve to the
// private copies, so its absolute imports of its siblings stay private.
using Aliases = std::vector<std::pair<const char *, nb::object>>;

nb::object load_private(const char *std_name, const char *private_name, nb::object search_path,
                        std::initializer_list<const char *> deps, const Aliases &aliases) {
    nb::dict modules = nb::borrow<nb::dict>(PyImport_GetModuleDict()); // borrowed
    if (modules.contains(private_name)) return modules[private_name];

    // Everything the module imports from outside the private set is loaded
    // first, so nothing public gets bound to a private copy by accident.
    for (const char *dep : deps) qn::import_library(dep);

    nb::object finder = qn::compat::import_bootstrap_external().attr("PathFinder");
    nb::object found = finder.attr("find_spec")(std_name, search_path);
    if (found.is_none()) {
        PyErr_Format(PyExc_ImportError, "standard module %s not found", std_name);
        throw nb::python_error();
    }
    nb::object from_file = qn::compat::import_bootstrap_external().attr("spec_from_file_location");
    nb::object locations = found.attr("submodule_search_locations");
    nb::object spec = locations.is_none()
        ? from_file(private_name, found.attr("origin"))
        : from_file(private_name, found.attr("origin"), nb::arg("submodule_search_locations") = nb::list(locations));
    nb::object module = qn::compat::import_bootstrap().attr("module_from_spec")(spec);

    // The import lock is held while the standard names point at the private
    // copies, so no other import sees them; every road out puts them back.
    nb::module_ imp = qn::import("_imp");
    imp.attr("acquire_lock")();
    auto release = qn::on_scope_exit([&] { imp.attr("release_lock")(); });
    std::vector<std::pair<std::string, nb::object>> saved;
    auto restore = qn::on_scope_exit([&] {
        for (auto &[name, old] : saved) {
            if (old.is_valid()) modules[name.c_str()] = old;
            else if (modules.contains(name.c_str())) PyDict_DelItemString(modules.ptr(), name.c_str());
        }
    });
    auto forget = qn::on_failure([&] {
        if (modules.contains(private_name)) PyDict_DelItemString(modules.ptr(), private_name);
    });
    modules[private_name] = module;
    for (auto &[std_alias, stand_in] : aliases) {
        PyObject *old = PyDict_GetItemString(modules.ptr(), std_alias); // borrowed
        saved.emplace_back(std_alias, old ? nb::borrow(old) : nb::object());
        modules[std_alias] = stand_in;
    }
    spec.attr("loader").attr("exec_module")(module);
    return module;
}

nb::object private_module(const char *name) { return nb::borrow<nb::dict>(PyImport_GetModuleDict())[name]; }

// Stands in for the standard module `std_name` in the namespace of the
// private module `user`, which needs it only inside functions the runtime
// never calls or calls only on failures (socket and pickle for the network
// handlers, queue and copy for the queue handlers, traceback for printing
// exceptions and stacks). The first attribute read imports the real module and
// puts it in place of the stand-in.
nb::object deferred(const char *std_name, const char *user) {
    nb::object stand_in = qn::checked_new(PyModule_New(std_name));
    nb::object getattr_fn = nb::cpp_function(
        [std_name, user](nb::str attr) -> nb::object {
            nb::object real = qn::import(std_name);
            nb::object owner = nb::borrow(PyDict_GetItemString(PyImport_GetModuleDict(), user));
            if (owner.is_valid()) {
                nb::dict ns = nb::borrow<nb::dict>(nb::getattr(owner, "__dict__"));
                PyObject *bound = PyDict_GetItemString(ns.ptr(), std_name);
                if (bound && PyModule_Check(bound) && bound != real.ptr() &&
                    PyDict_GetItemString(PyModule_GetDict(bound), "__getattr__"))
                    ns[std_name] = real;
            }
            return nb::getattr(real, attr);
        },
        nb::name("__getattr__"));
    nb::setattr(stand_in, "__getattr__", getattr_fn);
    return stand_in;
}

// logging.config is loaded on its first use: nothing in the runtime calls it,
// and with socketserver it is a good part of the start-up cost.
nb::object load_config(nb::handle logging) {
    nb::object config = load_private(
        "logging.config", kLoggingConfig, logging.attr("__path__"),
        {"errno", "functools", "io", "re", "struct", "sys", "threading", "traceback", "socketserver"},
        {{"logging", private_module(kLogging)}, {"logging.handlers", private_module(kLoggingHandlers)}});
    nb::setattr(logging, "config", config);
    return config;
}

// A failing handler is reported once, on the stream the interpreter started
// with, and the logging call goes on.
void report_handler_error(nb::handle self, nb::handle record) {
    static bool reported = false;
    if (reported) return;
    reported = true;
    try {
        PyObject *err = PySys_GetObject("__stderr__"); // borrowed
        if (!err || err == Py_None) return;
        nb::handle stream(err);
        nb::object text = qn::traceback::format_exc();
        qn::io::write(stream, nb::str("quillon: a log handler failed; further handler failures are not shown\n"));
        qn::io::write(stream, text);
        qn::io::flush(stream);
    } catch (nb::python_error &) {
    }
}

} // namespace

nb::object logging() {
    if (!g_logging) qn::import(kPackage);
    return nb::borrow(g_logging);
}

nb::object logging_handlers() { return logging().attr("handlers"); }

void load() {
    // The interpreter's own library folder, not the search path, whose first
    // entry is the program's folder: a program's `logging.py` is its own.
    nb::list library;
    library.append(qn::os_path::dirname(qn::import("os").attr("__file__")));
    nb::object logging = load_private(
        "logging", kLogging, library,
        {"sys", "os", "time", "io", "re", "warnings", "weakref", "collections.abc", "string", "threading",
         "atexit"},
        {{"traceback", deferred("traceback", kLogging)}});
    nb::object dir = logging.attr("__path__");
    nb::object handlers = load_private(
        "logging.handlers", kLoggingHandlers, dir, {"io", "os", "struct", "time", "re", "stat", "threading"},
        {{"logging", private_module(kLogging)},
         {"socket", deferred("socket", kLoggingHandlers)},
         {"pickle", deferred("pickle", kLoggingHandlers)},
         {"queue", deferred("queue", kLoggingHandlers)},
         {"copy", deferred("copy", kLoggingHandlers)}});
    nb::setattr(logging, "handlers", handlers);
    // `config` is made on first attribute access of the private package.
    nb::setattr(logging, "__getattr__", nb::cpp_function(
        [](nb::str name) -> nb::object {
            if (std::string_view(name.c_str()) != "config") {
                PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", kLogging, name.ptr());
                throw nb::python_error();
            }
            return load_config(private_module(kLogging));
        },
        nb::name("__getattr__")));
    // A failing handler is reported once and the logging call goes on.
    nb::object handler = logging.attr("Handler");
    nb::setattr(handler, "handleError", nb::cpp_function(
        [](nb::handle self, nb::handle record) { report_handler_error(self, record); }, nb::is_method(),
        nb::name("handleError")));
    g_logging = logging.release().ptr();
}

} // namespace quillon::tarvine::stdlib

