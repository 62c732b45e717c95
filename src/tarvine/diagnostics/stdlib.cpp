/*
 * Gives the runtime its own copies of the standard logging, logging.handlers and logging.config
 * modules, with a root logger and settings separate from those of the program's logging.
 * load_private runs each module's source again under a private name, with standard names swapped
 * in sys.modules meanwhile. The init must load the three in this order, since each later copy is
 * pointed at the earlier ones; it then replaces handleError on the private Handler class.
 */
#include "tarvine/diagnostics/stdlib.hpp"

#include "qn/module.hpp"
#include "qn/pyattr.hpp"
#include "qn/pyclass.hpp"

#include <string>
#include <vector>

namespace quillon::diagnostics::stdlib {

namespace {

// Loads the standard module `std_name` from the interpreter's library as
// `private_name`, registered in sys.modules. While its body runs, the
// standard names in `aliases` (std name, private name) resolve to the
// private copies, so its absolute imports of its siblings stay private.
nb::object load_private(const char *std_name, const char *private_name, nb::object search_path,
                        std::initializer_list<const char *> deps,
                        std::initializer_list<std::pair<const char *, const char *>> aliases) {
    nb::module_ sys = qn::import("sys");
    nb::dict modules = nb::borrow<nb::dict>(sys.attr("modules"));
    // A repeated request gets the registered copy; running the body again would create a second
    // root logger.
    if (modules.contains(private_name)) return modules[private_name];

    // Everything the module imports from outside the private set is loaded
    // first, so nothing public gets bound to a private copy by accident.
    for (const char *dep : deps) qn::import(dep);

    nb::object finder = qn::import("importlib.machinery").attr("PathFinder");
    nb::object found = finder.attr("find_spec")(std_name, search_path);
    if (found.is_none()) {
        PyErr_Format(PyExc_ImportError, "standard module %s not found", std_name);
        throw nb::python_error();
    }
    nb::object util = qn::import("importlib.util");
    // Only a package has search locations. Passing them on makes the private logging a package
    // too, which gives it the __path__ the init needs to find the two submodules.
    nb::object locations = found.attr("submodule_search_locations");
    nb::object spec = locations.is_none()
        ? util.attr("spec_from_file_location")(private_name, found.attr("origin"))
        : util.attr("spec_from_file_location")(private_name, found.attr("origin"),
                                               nb::arg("submodule_search_locations") = nb::list(locations));
    nb::object module = util.attr("module_from_spec")(spec);

    nb::module_ imp = qn::import("_imp");
    imp.attr("acquire_lock")();
    // An invalid object marks a name that was absent, so restore deletes it instead of putting a
    // value back. If the program has not imported logging yet, its later import then loads the
    // public module.
    std::vector<std::pair<std::string, nb::object>> saved;
    auto restore = [&] {
        for (auto &[name, old] : saved) {
            if (old.is_valid()) modules[name.c_str()] = old;
            else if (modules.contains(name.c_str())) PyDict_DelItemString(modules.ptr(), name.c_str());
        }
        saved.clear();
    };
    try {
        // Registered before the body runs, as in a normal import, so code that looks itself up in
        // sys.modules finds it; the catch below removes it on failure.
        modules[private_name] = module;
        for (auto &[std_alias, priv] : aliases) {
            PyObject *old = PyDict_GetItemString(modules.ptr(), std_alias);
            saved.emplace_back(std_alias, old ? nb::borrow(old) : nb::object());
            modules[std_alias] = modules[priv];
        }
        spec.attr("loader").attr("exec_module")(module);
        restore();
    } catch (...) {
        restore();
        if (modules.contains(private_name)) PyDict_DelItemString(modules.ptr(), private_name);
        imp.attr("release_lock")();
        throw;
    }
    imp.attr("release_lock")();
    return module;
}

// A failing handler is reported once, on the stream the interpreter started
// with, and the logging call goes on.
void report_handler_error(nb::handle self, nb::handle record) {
    static bool reported = false;
    if (reported) return;
    // Set before anything is written, so a failure while reporting is not reported in turn.
    reported = true;
    try {
        nb::object stream = qn::attr_at_use("sys", "__stderr__");
        if (stream.is_none()) return;
        // format_exc reads the exception being handled, so this has to run inside the except block
        // from which logging calls handleError.
        nb::object text = qn::call_at_use("traceback", "format_exc");
        stream.attr("write")(nb::str("quillon: a log handler failed; further handler failures are not shown\n"));
        stream.attr("write")(text);
        stream.attr("flush")();
    } catch (nb::python_error &) {
    }
}

} // namespace

nb::object logging() { return qn::attr_at_use(kPackage, "logging"); }
nb::object logging_handlers() { return logging().attr("handlers"); }

} // namespace quillon::diagnostics::stdlib

QUILLON_MODULE_INIT(tarvine, stdlib) {
    using namespace quillon::diagnostics::stdlib;
    qn::mark_runtime(m);
    nb::object logging = load_private(
        "logging", kLogging, nb::none(),
        {"sys", "os", "time", "io", "re", "traceback", "warnings", "weakref", "collections.abc",
         "string", "threading", "atexit"},
        {});
    nb::object dir = logging.attr("__path__");
    nb::object handlers = load_private(
        "logging.handlers", kLoggingHandlers, dir,
        {"io", "socket", "os", "pickle", "struct", "time", "re", "stat", "queue", "threading", "copy"},
        {{"logging", kLogging}});
    // Loading by hand skips the import system's step of binding a submodule to its parent, so it
    // is done here; logging_handlers() reads this attribute.
    nb::setattr(logging, "handlers", handlers);
    nb::object config = load_private(
        "logging.config", kLoggingConfig, dir,
        {"errno", "functools", "io", "re", "struct", "sys", "threading", "traceback", "socketserver"},
        {{"logging", kLogging}, {"logging.handlers", kLoggingHandlers}});
    nb::setattr(logging, "config", config);
    m.attr("logging") = logging;

    qn::patch_class(logging.attr("Handler"), "handleError",
                    [](nb::handle self, nb::handle record) { report_handler_error(self, record); });
}
