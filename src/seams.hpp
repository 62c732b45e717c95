// Every name the runtime looks up in the interpreter at the moment of use.
//
// Outside this header, C++ calls C++: one module reaches another through its
// header. A name is read here, on each use, only when something outside our
// C++ must be able to change what runs; each entry says who replaces it.
// Calls across the two extensions (which share no C++ link) are listed here
// too: cold ones go through Python, hot ones through the versioned table at
// the end.
#pragma once

#include "qn/pyattr.hpp"
#include "qn/threads.hpp"

namespace quillon::seams {

namespace nb = nanobind;

// ---- names tests and Parts replace ------------------------------------------

// time.sleep: tests replace it to fast-forward waits; also keeps Ctrl-C
// reaching a sleeping main thread. Other threads' sleeps wake when the
// process ends (see qn/threads.hpp).
inline void sleep(double seconds) { qn::stoppable_sleep(seconds); }

// common.pause: tests of the waits and of the harness replace the runtime's sleep.
inline void pause(nb::handle seconds) { qn::call_at_use("quillon.tarvine.utils.common", "pause", seconds); }

// The same, or a wait on `wake` (a threading.Event) when pause is the
// runtime's own, so that a loop in a runtime thread can be ended at exit.
inline void pause_or_wait(nb::handle own_pause, nb::handle wake, double seconds) {
    nb::object pause = qn::attr_at_use("quillon.tarvine.utils.common", "pause");
    if (pause.is(own_pause) && wake.is_valid()) wake.attr("wait")(seconds);
    else pause(seconds);
}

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




// cli.App: tests swap the application class the run command builds.
inline nb::object cli_app() { return qn::attr_at_use("quillon.tarvine.cli", "App"); }

// usage_api.api.PublicEndpoint: test runs patch the class (its __new__) and
// tests replace it; the Core builds the usage root through it.
inline nb::object public_endpoint_class() {
    return qn::attr_at_use("quillon.tarvine.web_services.usage_api.api", "PublicEndpoint");
}

// test_harness.test_harness: the harness object, which tests replace.
inline nb::object test_harness() { return qn::attr_at_use("quillon.tarvine.test_harness", "test_harness"); }

// Services swapped on a live Core (patcher, ide, debugger, import_watcher,
// user, fast_debug, instrumentation): held as services::Peer, called through
// C++ when exactly ours, through the object's attributes otherwise
// (tarvine/services.hpp).

// The outside package's extension class, which extensions provide.
inline nb::object extensions_class() { return qn::attr_at_use("quillon.lib.integrations.object_kinds", "Extensions"); }


// Core.config / Core.effective_config: class variables that tests assign;
// read from the class at each use (tarvine/core.cpp).

// Python-shaped classes whose C++ side has no constructor to call: the user
// configuration's base (BaseConfig) and the file hooks record
// (FileEventProducer.Hooks); read at use, as tests replace them.
inline nb::object base_config_class() { return qn::attr_at_use("quillon.tarvine.config", "BaseConfig"); }
inline nb::object file_watcher(const char *name) { return qn::attr_at_use("quillon.tarvine.file_watcher", name); }

// ---- calls across the two extensions -----------------------------------------

// Cold, once per process: through Python.
inline void install_fork_hook(nb::handle core) { qn::call_at_use("quillon.fast.fork_hook", "install_fork_hook", core); }
inline void install_import_hooks() { qn::call_at_use("quillon.fast.import_hooks", "install_import_hooks"); }
inline nb::object source_module_registry(nb::handle core) {
    return qn::call_at_use("quillon.fast.code_model.source", "SourceModuleRegistry", core);
}

inline void define_hook(const char *name, nb::handle value) {
    qn::attr_at_use("quillon.tarvine.builtin_hooks", "injected").attr("define")(name, value);
}
// The main module's name object (the command line's MainName).
inline nb::object main_name(nb::handle name) { return qn::call_at_use("quillon.tarvine.utils.common", "MainName", name); }

// Hot (per import): the Core's table, published by quillon.tarvine in the
// capsule `quillon.tarvine.core._core_api` and read once by quillon.fast.
// A reader checks `version` and falls back to the attribute call when it
// does not know it.
inline constexpr const char *kCoreApiCapsule = "quillon.tarvine.core._core_api";
inline constexpr unsigned kCoreApiVersion = 2;

struct CoreApi {
    unsigned version;
    // The registered Core, or nullptr when none; borrowed.
    PyObject *(*registered_core)();
    // Core.touch() / Core.on_file_imported(file) of `core`; -1 with an error set.
    int (*touch)(PyObject *core);
    int (*on_file_imported)(PyObject *core, PyObject *file);

    // ---- version 2: what the loader needs per imported module.
    // A step run under one of the Core's contexts: 0, or -1 with an error set.
    using Body = int (*)(void *data);
    // core.file_watcher.is_fast_file(path): 1, 0, or -1 with an error set.
    int (*is_fast_file)(PyObject *core, PyObject *path);
    // core.extensions.on_module_imported(module), when the extension object has it.
    int (*on_module_imported)(PyObject *core, PyObject *module);
    // body(data) under user_code_guard(path, wrap_error) / error_guard(critical):
    // 0 when the body completed, 1 when the guard swallowed its error, -1 with
    // the error that passed set.
    int (*user_code)(PyObject *path, int wrap_error, Body body, void *data);
    int (*error_guarded)(int critical, Body body, void *data);
    // body(data) under core.fast_debug.with_original_trace(flag).
    int (*with_original_trace)(PyObject *core, int flag, Body body, void *data);
    // core.module_registry.push(code, module, symbol).
    int (*push_module)(PyObject *core, PyObject *code, PyObject *module, PyObject *symbol);
    // Whether the Core instruments code (core.instrumentation truthy): 1, 0 or -1.
    int (*instrumenting)(PyObject *core);
    // core.source_modules, borrowed; nullptr with an error set.
    PyObject *(*source_modules)(PyObject *core);
    // Whether debug records are written (the log settings' debug switch).
    int (*log_debug)();
};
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
inline nb::object consts_module() { return qn::module_at_use("quillon.tarvine.consts"); }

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
