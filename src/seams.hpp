// Every name the runtime looks up in the interpreter at the moment of use.
//
// Outside this header, C++ calls C++: one module reaches another through its
// header. A name is read here, on each use, only when something outside our
// C++ must be able to change what runs; each entry says who replaces it.
// Calls across the two extensions (which share no C++ link) are listed here
// too.
#pragma once

#include "qn/pyattr.hpp"
#include "qn/threads.hpp"

namespace quillon::seams {

namespace nb = nanobind;

// time.sleep: tests replace it to fast-forward waits; also keeps Ctrl-C
// reaching a sleeping main thread. Other threads' sleeps wake when the
// process ends (see qn/threads.hpp).
inline void sleep(double seconds) { qn::stoppable_sleep(seconds); }

// quillon.tarvine.cli.App: tests replace the application class.
inline nb::object cli_app() { return qn::attr_at_use("quillon.tarvine.cli", "App"); }

// The test harness object: test runs and tests replace it.
inline nb::object test_harness() { return qn::attr_at_use("quillon.tarvine.test_harness", "test_harness"); }

// The instrumenting source loader of the other extension (quillon.fast).
inline nb::object source_file_loader() {
    return qn::attr_at_use("quillon.fast.import_hooks", "InstrumentingSourceFileLoader");
}

// os._exit: tests replace it to see the status without ending the process.
inline void os_exit(nb::handle status) { qn::call_at_use("os", "_exit", status); }
inline void os_exit(int status) { qn::call_at_use("os", "_exit", status); }

// runtime_config.get_config: tests replace the module's factory to hand C++
// readers other settings (the runtime's own readers honour it).
inline nb::object get_config() { return qn::call_at_use("quillon.tarvine.runtime_config", "get_config"); }

// quillon.lib.environ.env: the outside package's settings object (Python);
// tests set its attributes.
inline nb::object env() { return qn::attr_at_use("quillon.lib.environ", "env"); }

// quick_config.logger: tests replace the module's logger to see its records.
inline nb::object quick_config_logger() { return qn::attr_at_use("quillon.tarvine.quick_config", "logger"); }

} // namespace quillon::seams

namespace quillon::seams {

// glob_match and escape of the outside package's matcher: the package owns
// the glob dialect of the watching rules; tests and the package replace it.
inline nb::object glob_match(nb::handle path, nb::handle patterns) {
    return qn::call_at_use("quillon.lib.globmatch", "glob_match", path, patterns);
}
inline nb::object glob_escape(nb::handle text) { return qn::call_at_use("quillon.lib.globmatch", "escape", text); }

// A setting of the outside environment object, read on each use: the IDE and
// tests change them while the program runs.
inline nb::object env_setting(const char *name) { return qn::attr_at_use("quillon.lib.environ", "env").attr(name); }

// The file-system observer class: tests swap in a fake one.
inline nb::object observer_class() { return qn::attr_at_use("watchdog.observers", "Observer"); }

// A module of another owner that may not have landed yet: None when no
// module of that name exists (other import errors propagate).
inline nb::object module_if_importable(const char *module) {
    try {
        return qn::module_at_use(module);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        nb::object missing = nb::getattr(e.value(), "name", nb::none());
        if (missing.is_none() || !missing.equal(nb::str(module))) throw;
        return nb::none();
    }
}

// env.cache of the outside package's settings: the cache switch, read at
// every cache operation (tests and the IDE's settings flip it).
inline bool cache_switch() {
    int on = PyObject_IsTrue(qn::attr_at_use("quillon.lib.environ", "env").attr("cache").ptr());
    if (on < 0) throw nb::python_error();
    return on == 1;
}

// source_cache.lookup(path): the text of a source file as the file watcher's
// source cache holds it (text the IDE supplied, else the file). Until the
// source cache is importable, the file as the interpreter decodes sources.
inline nb::object source_text(nb::handle path) {
    nb::object module = module_if_importable("quillon.tarvine.source_cache");
    if (!module.is_none()) return module.attr("source_cache").attr("lookup")(path);
    nb::object file = qn::module_at_use("pathlib").attr("Path")(path);
    if (!nb::cast<bool>(file.attr("is_file")())) return nb::str("");
    return qn::module_at_use("importlib.util").attr("decode_source")(file.attr("read_bytes")());
}

// quillon.tarvine.__version__.version: tests replace it to play another
// release against a cache folder.
inline nb::object runtime_version() { return qn::attr_at_use("quillon.tarvine.__version__", "version"); }

// test_harness.record_file: the test modes' harness (tests swap it).
inline void record_cache_load(nb::handle name, nb::handle path) {
    qn::attr_at_use("quillon.tarvine.test_harness", "test_harness").attr("record_file")(name, path);
}

// The comment-options module of change detection (NoReloadOption,
// NodeOptions), built beside the symbol model; None until it is importable.
inline nb::object code_options() { return module_if_importable("quillon.tarvine.code_model.options"); }

// ---- diagnostics and settings

// consts.<name>: module values read at use; the test harness replaces
// usage_service_url, tests replace stage, many_watched_threshold and user_msg.
inline nb::object consts_value(const char *name) { return qn::attr_at_use("quillon.tarvine.consts", name); }

// sanitizing.sanitizer: tests swap the shared sanitizer object.
inline nb::object sanitizer() { return qn::attr_at_use("quillon.tarvine.sanitizing", "sanitizer"); }

// telemetry.LogEvent: tests hand the usage run their own event class.
inline nb::object log_event(nb::handle records) {
    return qn::call_at_use("quillon.tarvine.telemetry", "LogEvent", records);
}

// time.time: tests fake the clock of the log lines.
inline nb::object time_now() { return qn::call_at_use("time", "time"); }

// core_access.state: the Core accessor; tests register a Core of their own
// (the Core's module has no C++ header for it yet).
inline nb::object core_state() { return qn::attr_at_use("quillon.tarvine.core_access", "state"); }

} // namespace quillon::seams
